// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Failures of reading the key file, each with its one report.
#include "tests/support/harness.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace keldra_test {
namespace {

const std::string KEY1 = "1;" + hex_digits(32) + "\n";

class KeyFileErrors : public PluginTest {
protected:
  // A key file of exactly `size` bytes: key 1, then comment lines.
  std::string key_file_of_size(size_t size) {
    // Each turn adds a comment line of at most 4096 bytes, whose last byte becomes a newline
    // unless the text ends there, so the size comes out exact. For 1048576, KEY1 is 35 bytes, then
    // come 255 full lines and one of 4061. A size below 35 gives KEY1 whole.
    std::string text = KEY1;
    while (text.size() < size) {
      const size_t room = size - text.size();
      const size_t line = std::min<size_t>(room, 4096);
      text += "#" + std::string(line - 1, 'x');
      if (text.size() < size)
        text.back() = '\n';
    }
    return text;
  }
};

TEST_F(KeyFileErrors, EmptyOrNullFilenameIsNotSet) {
  for (bool null_setting : {false, true}) {
    SCOPED_TRACE(null_setting ? "null" : "empty");
    restart();
    if (null_setting) {
      // The null is written through the setting's own record, and init is then called directly.
      // The name check makes sure that the first record is the filename before it is changed.
      auto *record = static_cast<TextSetting *>(loaded->setting_records()[0]);
      ASSERT_STREQ(record->name, "filename");
      *record->variable = nullptr;
      EXPECT_EQ(loaded->init(), 1);
    } else {
      EXPECT_EQ(init_with("", ""), 1);
    }
    expect_only_report(format_report(15, "keldra-filename is not set", 64, {}));
    EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
  }
}

TEST_F(KeyFileErrors, MissingFileIsReportedWithItsPathAsGiven) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(init_with("no-such-keys.txt"), 1);
  ASSERT_EQ(chdir(here), 0);
  expect_only_report(code_report(29, 64, {std::string("no-such-keys.txt"), ENOENT}));
}

TEST_F(KeyFileErrors, UnseekableFileFailsTheSeek) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], KEY1.data(), KEY1.size()),
            static_cast<ssize_t>(KEY1.size()));
  // The pipe has key text waiting in it, so there is something to read. The seek is what fails, as
  // a pipe has no position: ESPIPE.
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  EXPECT_EQ(init_with(path), 1);
  expect_only_report(code_report(33, 0, {path, ESPIPE}));
  close(ends[0]);
  close(ends[1]);
}

TEST_F(KeyFileErrors, FileOfExactlyTheLimitIsRead) {
  const std::string text = key_file_of_size(1048576);
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_EQ(load_text(text), 0);
  EXPECT_TRUE(minihost::reports().empty());
}

TEST_F(KeyFileErrors, FilesOverTheLimitAreRefusedWithFileTooLarge) {
  // One byte over the limit, and a size that would look like 1 if it were cut to 32 bits. truncate
  // makes the file that large without writing the bytes.
  for (uint64_t size : {uint64_t{1048577}, (uint64_t{1} << 32) + 1}) {
    SCOPED_TRACE(size);
    restart();
    const std::string path = dir.write("big.txt", KEY1);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(init_with(path), 1);
    expect_only_report(code_report(2, 0, {path, 27}));
  }
}

// A host may run with its standard input closed: then the files the plugin
// opens get descriptor 0, which is as good as any, and is closed after.
TEST_F(KeyFileErrors, FilesOpenedAsDescriptorZeroAreReadAndClosed) {
  const std::string plain = dir.write("keys.txt", KEY1);
  const std::string sealed = dir.path() + "/keys.enc";
  openssl_encrypt(plain, sealed, "phrase");
  const std::string file_key = dir.write("filekey", "phrase\n");
  struct Case {
    const char *what;
    std::string filename, filekey;
  };
  for (const Case &c : {Case{"a plain key file", plain, ""},
                        Case{"a container and its file key", sealed,
                             "FILE:" + file_key}}) {
    SCOPED_TRACE(c.what);
    restart();
    const int input = dup(0);
    ASSERT_GE(input, 0);
    // open takes the lowest free descriptor, so the next file opened gets 0. No assertion on the
    // result may leave the loop before dup2 has put the input back, so it is kept for later.
    close(0);
    const int result = init_with(c.filename, c.filekey);
    // If the plugin closed its files, 0 is free again and this open gets it. dup2 then closes it
    // in putting the input back, so only another descriptor is closed by hand.
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(input, 0), 0);
    close(input);
    if (next > 0)
      close(next);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(minihost::reports().empty());
    EXPECT_EQ(next, 0) << "descriptor 0 was left open";
    EXPECT_EQ(key_bytes(1), decode_hex(hex_digits(32)));
  }
}

TEST_F(KeyFileErrors, DirectoryIsRefusedWithOneReport) {
  EXPECT_EQ(init_with(dir.path()), 1);
  EXPECT_EQ(minihost::reports().size(), 1u);
}

TEST_F(KeyFileErrors, PlainFileWithAFileKeyIsNotEncrypted) {
  // The last text is the mark a container starts with and no salt after it. It must count as not
  // encrypted, as must an empty file.
  for (const std::string &text : {KEY1, std::string(), std::string("Salted__")}) {
    SCOPED_TRACE(text);
    restart();
    EXPECT_EQ(load_text(text, "secret"), 1);
    expect_only_report(format_report(2, "Cannot decrypt %s. Not encrypted", 64,
                         {key_file}));
  }
}

} // namespace
} // namespace keldra_test
