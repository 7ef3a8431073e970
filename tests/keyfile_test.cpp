// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The host-side key-file library met directly: secret strings, the path
// walk, numbered backups and wiping, without the tool around them.
#include "tests/support/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "keyfile/container.h"
#include "keyfile/digest.h"
#include "keyfile/file_key_setting.h"
#include "keyfile/plain_backup_sealing.h"
#include "safefile/file_wipe.h"
#include "safefile/numbered_backups.h"
#include "safefile/path_walk.h"
#include "core/secret_string.h"

namespace keldra_test {
namespace {

// A secret short enough to live inside the string object itself, and the
// part of it that a move leaves there (a moved-from string's first byte is
// cleared by the move itself).
constexpr char SHORT_SECRET[] = "sh0rt-s3cret-15";
constexpr char SECRET_TAIL[] = "h0rt-s3cret-15";

bool holds(const unsigned char *bytes, size_t size, const char *secret) {
  return memmem(bytes, size, secret, strlen(secret)) != nullptr;
}

// What a moved-from SecretString leaves in its own bytes: nothing of the
// secret, whether it was moved by construction or by assignment.
TEST(KeyFileLibrary, AMovedSecretLeavesNoByteOfItBehind) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "assigned" : "constructed");
    alignas(keldra::SecretString) unsigned char
        place[sizeof(keldra::SecretString)];
    auto *source = new (place) keldra::SecretString(SHORT_SECRET);
    ASSERT_TRUE(holds(place, sizeof place, SHORT_SECRET));
    {
      keldra::SecretString target;
      if (assign)
        target = std::move(*source);
      else
        new (&target) keldra::SecretString(std::move(*source));
      EXPECT_EQ(target.view(), SHORT_SECRET);
      EXPECT_FALSE(holds(place, sizeof place, SECRET_TAIL));
    }
    source->~SecretString();
  }
}

class KeyFileFolder : public ::testing::Test {
protected:
  safefile::PathSpot spot(const std::string &name) {
    safefile::PathSpot s;
    safefile::Error error;
    EXPECT_TRUE(safefile::locate(dir.path() + "/" + name,
                                safefile::LastLink::follow, s, error))
        << error.message;
    return s;
  }
  ScratchDir dir;
};

// Backups are numbered from 1, past the highest backup and past the names
// others took, up to the highest number the tool reads; an inode never gets
// a second backup name, and a file of other names is kept as a copy;
// pruning keeps the newest and never touches what is no backup.
TEST_F(KeyFileFolder, BackupsAreNumberedFromOneAndPrunedOldestFirst) {
  const std::string keys = dir.path() + "/keys.txt";
  const auto name = [&](const char *n) { return keys + ".~" + n + "~"; };
  const safefile::PathSpot at = spot("keys.txt");
  safefile::Error error;
  const auto keep = [&](safefile::KeptBackup &kept) {
    const int fd = open(keys.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    const bool kept_one = safefile::keep_backup(at, fd, st, kept, error);
    close(fd);
    return kept_one;
  };
  const auto replace = [&](const std::string &text) {
    unlink(keys.c_str());
    dir.write("keys.txt", text);
  };
  dir.write("keys.txt", "1;00\n");
  safefile::KeptBackup kept;
  ASSERT_TRUE(keep(kept)) << error.message;
  EXPECT_EQ(kept.name, "keys.txt.~1~");
  EXPECT_TRUE(kept.made);
  // A change interrupted before its rename left the file and its backup
  // one inode: that is the backup, made by no one now.
  ASSERT_TRUE(keep(kept)) << error.message;
  EXPECT_EQ(kept.name, "keys.txt.~1~");
  EXPECT_FALSE(kept.made);
  // Not this run's: a change that fails now does not take it away.
  safefile::drop_backup(at, kept);
  EXPECT_EQ(access(name("1").c_str(), F_OK), 0) << "a backup it found went";

  replace("1;01\n");
  ASSERT_EQ(mkdir(name("2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(name("999999999").c_str(), 0700), 0);
  ASSERT_TRUE(keep(kept)) << error.message;
  EXPECT_EQ(kept.name, "keys.txt.~3~");
  replace("1;02\n");
  ASSERT_EQ(link(keys.c_str(), (keys + ".other").c_str()), 0);
  ASSERT_TRUE(keep(kept)) << error.message;
  EXPECT_EQ(kept.name, "keys.txt.~4~");
  struct stat copy {};
  ASSERT_EQ(stat(name("4").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_nlink, 1u) << "a copy, of one name";
  EXPECT_EQ(read_file(name("4")), "1;02\n");
  unlink((keys + ".other").c_str());

  std::vector<safefile::Backup> listed;
  ASSERT_TRUE(safefile::list_backups(at, geteuid(), listed, error))
      << error.message;
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1].name, "keys.txt.~4~");
  EXPECT_EQ(listed[3].problem, "is a folder");
  std::vector<std::string> removed;
  ASSERT_TRUE(safefile::prune_backups(at, geteuid(), 1, removed, error));
  EXPECT_EQ(removed,
            (std::vector<std::string>{"keys.txt.~3~", "keys.txt.~1~"}));
  EXPECT_EQ(access(name("2").c_str(), F_OK), 0);
  ASSERT_TRUE(safefile::prune_backups(at, geteuid(), 0, removed, error));
  EXPECT_EQ(removed.size(), 0u) << "0 keeps all";

  // A backup of the highest number has no next: the change is refused.
  ASSERT_EQ(rmdir(name("999999999").c_str()), 0);
  dir.write("keys.txt.~999999999~", "1;03\n");
  EXPECT_FALSE(keep(kept));
  EXPECT_NE(error.message.find("has the highest number keldra-keys reads"),
            std::string::npos)
      << error.message;
}

// A relative link is read from its own folder; a loop is named.
TEST_F(KeyFileFolder, LinksAreFollowedFromTheirOwnFolder) {
  ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  dir.write("real/keys.txt", "1;00\n");
  ASSERT_EQ(symlink("../real/keys.txt", (dir.path() + "/sub/link").c_str()), 0);
  const safefile::PathSpot found = spot("sub/link");
  EXPECT_EQ(found.name, "keys.txt");
  EXPECT_EQ(found.folder_path, dir.path() + "/real");

  ASSERT_EQ(symlink("loop", (dir.path() + "/loop").c_str()), 0);
  safefile::PathSpot s;
  safefile::Error error;
  EXPECT_FALSE(safefile::locate(dir.path() + "/loop", safefile::LastLink::follow,
                               s, error));
  EXPECT_NE(error.message.find("loop of symbolic links"), std::string::npos)
      << error.message;
}

// A private folder goes whole: the files in it zeroed first, whatever an
// editor left, and folders in it too.
TEST_F(KeyFileFolder, AWipedFolderGoesWithAllItHolds) {
  ASSERT_EQ(mkdir((dir.path() + "/copy").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/copy/inner").c_str(), 0700), 0);
  for (const char *name : {"copy/keys.txt", "copy/.keys.txt.swp", "copy/keys.txt~",
                           "copy/inner/x"})
    dir.write(name, "1;00\n");
  const int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(safefile::wipe_folder(parent, "copy"));
  close(parent);
  EXPECT_EQ(access((dir.path() + "/copy").c_str(), F_OK), -1);
}

// Plain backups are sealed where they are, each under its own name: the
// plain bytes that lose their last name are overwritten, but a backup that
// is still the key file itself (an interrupted change left it so) keeps
// the key file whole. A sealed one, and one of other names (which may be
// anyone's trap), are left as they are.
TEST_F(KeyFileFolder, PlainBackupsAreSealedAndOnlyTheirLastNameZeroed) {
  const std::string keys = dir.path() + "/keys.txt";
  const auto name = [&](const char *n) { return keys + ".~" + n + "~"; };
  const std::string plain = "1;" + std::string(64, 'a') + "\n";
  const std::string older = "1;" + std::string(64, 'b') + "\n";
  dir.write("keys.txt", plain);
  ASSERT_EQ(link(keys.c_str(), name("1").c_str()), 0);
  dir.write("keys.txt.~2~", older);
  std::string sealed_before;
  ASSERT_TRUE(keyfile::seal_container_fresh(older, "old key", sealed_before));
  dir.write("keys.txt.~3~", sealed_before);
  dir.write("keys.txt.~4~", older);
  ASSERT_EQ(link(name("4").c_str(), (keys + ".elsewhere").c_str()), 0);
  const int held = open(name("2").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  std::vector<std::string> sealed;
  std::string error;
  ASSERT_TRUE(keyfile::seal_plain_backups(spot("keys.txt"), geteuid(),
                                          "file key", sealed, error))
      << error;
  EXPECT_EQ(sealed,
            (std::vector<std::string>{"keys.txt.~2~", "keys.txt.~1~"}));
  std::string after(older.size(), 'x');
  EXPECT_EQ(pread(held, &after[0], after.size(), 0),
            static_cast<ssize_t>(after.size()));
  close(held);
  EXPECT_EQ(after, std::string(older.size(), '\0'))
      << "the plain backup is left whole on the disk";
  EXPECT_EQ(read_file(keys), plain) << "zeroed through its other name";
  for (const auto &[n, text] :
       {std::pair<const char *, std::string>{"1", plain}, {"2", older}}) {
    SCOPED_TRACE(n);
    struct stat st {};
    ASSERT_EQ(stat(name(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto opened = keyfile::open_container(read_file(name(n)), "file key");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), text);
  }
  EXPECT_EQ(read_file(name("3")), sealed_before);
  EXPECT_EQ(read_file(name("4")), older);
  EXPECT_EQ(read_file(keys + ".elsewhere"), older);
}

// The container as the plugin and the openssl command read it: the same
// bytes from the same salt, each opened by the other, of any length, and
// nothing from a wrong key or what is no container.
TEST_F(KeyFileFolder, ContainersAreTheOpensslCommandsOwn) {
  const std::string salt_hex = "0102030405060708";
  const auto salt = decode_hex(salt_hex);
  for (const size_t size : {size_t(0), size_t(1), size_t(15), size_t(16),
                            size_t(17), size_t(1000)}) {
    SCOPED_TRACE(size);
    const std::string text = std::string(size, 'k');
    dir.write("plain", text);
    openssl_encrypt(dir.path() + "/plain", dir.path() + "/sealed", "file key",
                    salt_hex);
    const std::string theirs = read_file(dir.path() + "/sealed");
    const std::string ours = keyfile::seal_container(text, "file key",
                                                     salt.data());
    EXPECT_EQ(encode_hex(ours), encode_hex(theirs));
    EXPECT_EQ(ours.size(), keyfile::CONTAINER_HEADER + (size / 16 + 1) * 16);
    EXPECT_TRUE(keyfile::is_container(ours));
    const auto opened = keyfile::open_container(theirs, "file key");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), text);
    EXPECT_FALSE(keyfile::open_container(ours, "file kez"));
  }
  std::string fresh, again;
  ASSERT_TRUE(keyfile::seal_container_fresh("1;00\n", "file key", fresh));
  ASSERT_TRUE(keyfile::seal_container_fresh("1;00\n", "file key", again));
  EXPECT_NE(fresh.substr(8, 8), again.substr(8, 8)) << "one salt twice";
  EXPECT_EQ(keyfile::open_container(again, "file key")->view(), "1;00\n");

  EXPECT_FALSE(keyfile::is_container("Salted__"));
  EXPECT_TRUE(keyfile::is_container("Salted__x"));
  EXPECT_FALSE(keyfile::is_container("Salted_x12345678"));
  EXPECT_FALSE(keyfile::is_container("1;00\n"));
  EXPECT_FALSE(keyfile::open_container(fresh.substr(0, 15), "file key"));
  EXPECT_FALSE(keyfile::open_container(fresh.substr(0, fresh.size() - 1),
                                       "file key"));
  EXPECT_FALSE(keyfile::open_container("1;00\n", "file key"));
  // Text of whole blocks that is no container never opens, though one in
  // about 256 such texts would decrypt to something with a valid padding.
  int opened = 0;
  for (unsigned int seed = 0; seed < 2000; ++seed)
    opened += keyfile::open_container(hex_digits(48, seed), "file key") ? 1 : 0;
  EXPECT_EQ(opened, 0);
}

TEST_F(KeyFileFolder, DigestsAreSha256InLowerCaseHex) {
  EXPECT_EQ(keyfile::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(keyfile::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(keyfile::sha256_hex(std::string("a\0b", 3)),
            keyfile::sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(keyfile::sha256_hex(std::string("a\0b", 3)),
            keyfile::sha256_hex("a"));
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(keyfile::hex_text(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(keyfile::hex_text(bytes, 0), "");
}

// A filekey setting as the plugin takes it: text up to a NUL, or the first
// line of a file after "FILE:", its line ends dropped, of at most 256 bytes.
TEST_F(KeyFileFolder, AFileKeySettingIsResolvedAsThePluginResolvesIt) {
  struct Row {
    std::string setting_or_file;
    bool is_file;
    bool resolves;
    std::string key_or_error;
  };
  for (const Row &row : {
           Row{std::string("plain\0rest", 10), false, true, "plain"},
           Row{"file:lower", false, true, "file:lower"},
           Row{"key\r\n", true, true, "key"},
           Row{"key\n\n\r\n", true, true, "key"},
           Row{"two words \n", true, true, "two words "},
           Row{std::string("key\0more\n", 9), true, true, "key"},
           Row{std::string(256, 'k') + "\n", true, true, std::string(256, 'k')},
           Row{std::string(256, 'k') + "\r\n", true, true,
               std::string(256, 'k')},
           Row{std::string(257, 'k'), true, false, "is longer than 256 bytes"},
           Row{"", true, false, "holds no file key"},
           Row{"\r\n", true, false, "holds no file key"},
       }) {
    SCOPED_TRACE(row.setting_or_file.substr(0, 20));
    std::string setting = row.setting_or_file;
    if (row.is_file) {
      dir.write("filekey", row.setting_or_file);
      setting = "FILE:" + dir.path() + "/filekey";
    }
    EXPECT_EQ(keyfile::names_file_key_file(setting), row.is_file);
    keldra::SecretString key;
    std::string error;
    EXPECT_EQ(keyfile::resolve_file_key(setting, key, error), row.resolves)
        << error;
    if (row.resolves) {
      EXPECT_EQ(key.view(), row.key_or_error);
    } else {
      EXPECT_NE(error.find(row.key_or_error), std::string::npos) << error;
    }
  }
  keldra::SecretString key;
  std::string error;
  EXPECT_FALSE(keyfile::resolve_file_key("FILE:" + dir.path() + "/missing",
                                         key, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(keyfile::file_key_from_bytes("\n", "standard input", key, error));
  EXPECT_EQ(error, "standard input holds no file key");
}

} // namespace
} // namespace keldra_test
