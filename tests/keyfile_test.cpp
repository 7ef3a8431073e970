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

#include "keyfile/file_wipe.h"
#include "keyfile/numbered_backups.h"
#include "keyfile/path_walk.h"
#include "keyfile/secret_string.h"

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
    alignas(keyfile::SecretString) unsigned char
        place[sizeof(keyfile::SecretString)];
    auto *source = new (place) keyfile::SecretString(SHORT_SECRET);
    ASSERT_TRUE(holds(place, sizeof place, SHORT_SECRET));
    {
      keyfile::SecretString target;
      if (assign)
        target = std::move(*source);
      else
        new (&target) keyfile::SecretString(std::move(*source));
      EXPECT_EQ(target.view(), SHORT_SECRET);
      EXPECT_FALSE(holds(place, sizeof place, SECRET_TAIL));
    }
    source->~SecretString();
  }
}

class KeyFileFolder : public ::testing::Test {
protected:
  keyfile::PathSpot spot(const std::string &name) {
    keyfile::PathSpot s;
    std::string error;
    EXPECT_TRUE(keyfile::locate(dir.path() + "/" + name,
                                keyfile::LastLink::follow, s, error))
        << error;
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
  const keyfile::PathSpot at = spot("keys.txt");
  std::string error;
  const auto keep = [&](keyfile::KeptBackup &kept) {
    const int fd = open(keys.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    const bool kept_one = keyfile::keep_backup(at, fd, st, kept, error);
    close(fd);
    return kept_one;
  };
  const auto replace = [&](const std::string &text) {
    unlink(keys.c_str());
    dir.write("keys.txt", text);
  };
  dir.write("keys.txt", "1;00\n");
  keyfile::KeptBackup kept;
  ASSERT_TRUE(keep(kept)) << error;
  EXPECT_EQ(kept.name, "keys.txt.~1~");
  EXPECT_TRUE(kept.made);
  // A change interrupted before its rename left the file and its backup
  // one inode: that is the backup, made by no one now.
  ASSERT_TRUE(keep(kept)) << error;
  EXPECT_EQ(kept.name, "keys.txt.~1~");
  EXPECT_FALSE(kept.made);

  replace("1;01\n");
  ASSERT_EQ(mkdir(name("2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(name("999999999").c_str(), 0700), 0);
  ASSERT_TRUE(keep(kept)) << error;
  EXPECT_EQ(kept.name, "keys.txt.~3~");
  replace("1;02\n");
  ASSERT_EQ(link(keys.c_str(), (keys + ".other").c_str()), 0);
  ASSERT_TRUE(keep(kept)) << error;
  EXPECT_EQ(kept.name, "keys.txt.~4~");
  struct stat copy {};
  ASSERT_EQ(stat(name("4").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_nlink, 1u) << "a copy, of one name";
  EXPECT_EQ(read_file(name("4")), "1;02\n");
  unlink((keys + ".other").c_str());

  std::vector<keyfile::Backup> listed;
  ASSERT_TRUE(keyfile::list_backups(at, geteuid(), listed, error)) << error;
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1].name, "keys.txt.~4~");
  EXPECT_EQ(listed[3].problem, "is a folder");
  std::vector<std::string> removed;
  ASSERT_TRUE(keyfile::prune_backups(at, geteuid(), 1, removed, error));
  EXPECT_EQ(removed,
            (std::vector<std::string>{"keys.txt.~3~", "keys.txt.~1~"}));
  EXPECT_EQ(access(name("2").c_str(), F_OK), 0);
  ASSERT_TRUE(keyfile::prune_backups(at, geteuid(), 0, removed, error));
  EXPECT_EQ(removed.size(), 0u) << "0 keeps all";

  // A backup of the highest number has no next: the change is refused.
  ASSERT_EQ(rmdir(name("999999999").c_str()), 0);
  dir.write("keys.txt.~999999999~", "1;03\n");
  EXPECT_FALSE(keep(kept));
  EXPECT_NE(error.find("has the highest number keldra-keys reads"),
            std::string::npos)
      << error;
}

// A relative link is read from its own folder; a loop is named.
TEST_F(KeyFileFolder, LinksAreFollowedFromTheirOwnFolder) {
  ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  dir.write("real/keys.txt", "1;00\n");
  ASSERT_EQ(symlink("../real/keys.txt", (dir.path() + "/sub/link").c_str()), 0);
  const keyfile::PathSpot found = spot("sub/link");
  EXPECT_EQ(found.name, "keys.txt");
  EXPECT_EQ(found.folder_path, dir.path() + "/real");

  ASSERT_EQ(symlink("loop", (dir.path() + "/loop").c_str()), 0);
  keyfile::PathSpot s;
  std::string error;
  EXPECT_FALSE(keyfile::locate(dir.path() + "/loop", keyfile::LastLink::follow,
                               s, error));
  EXPECT_NE(error.find("loop of symbolic links"), std::string::npos) << error;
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
  EXPECT_TRUE(keyfile::wipe_folder(parent, "copy"));
  close(parent);
  EXPECT_EQ(access((dir.path() + "/copy").c_str(), F_OK), -1);
}

} // namespace
} // namespace keldra_test
