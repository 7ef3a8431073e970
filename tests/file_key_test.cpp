// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The "FILE:" form of the filekey setting.
#include "tests/support/harness.h"

#include <cerrno>

namespace keldra_test {
namespace {

// Each container made in these tests holds this same line, so the outcome of a case turns on the
// file key alone.
const std::string KEY1 = "1;" + hex_digits(32, 6) + "\n";

class FileKey : public PluginTest {
protected:
  // Both file names are fixed, so a second call in one test reuses the same path: load one
  // container before making the next.
  std::string container(const std::string &phrase) {
    const std::string plain = dir.write("plain.txt", KEY1);
    const std::string out = dir.path() + "/keys.enc";
    openssl_encrypt(plain, out, phrase);
    return out;
  }
};

TEST_F(FileKey, TrailingLineEndsAreDroppedAndNothingElse) {
  struct Case {
    const char *what;
    std::string content;
    std::string phrase;
  };
  // 256 bytes is the longest file key accepted; FileKeyOverTheLimitIsTooLong has 257 refused. A
  // line end after a full key does not count toward the limit, and text beyond that line end is
  // ignored.
  const std::string k256 = hex_digits(256, 4);
  const Case cases[] = {
      {"LF", "phrase\n", "phrase"},
      {"CR LF", "phrase\r\n", "phrase"},
      {"several line ends", "phrase\n\r\n\n", "phrase"},
      {"no line end", "phrase", "phrase"},
      {"one byte", "k", "k"},
      {"one byte and LF", "k\n", "k"},
      {"blank and tab before the line end", "phrase \t\n", "phrase \t"},
      {"256 bytes and LF", k256 + "\n", k256},
      {"256 bytes, CR LF", k256 + "\r\n", k256},
      {"256 bytes, LF and more", k256 + "\nanything after", k256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    const std::string path = container(c.phrase);
    const std::string key_file_key = dir.write("filekey", c.content);
    EXPECT_EQ(init_with(path, "FILE:" + key_file_key), 0);
    EXPECT_TRUE(minihost::reports().empty());
  }
}

TEST_F(FileKey, LineEndInsideTheFileKeyStays) {
  // openssl reads its pass file only to the first line end, so the container
  // is made with the inline phrase and read through a file-key file.
  const std::string plain = dir.write("plain.txt", KEY1);
  const std::string out = dir.path() + "/keys.enc";
  // The shell's printf turns \n into a real line feed, and $(...) strips only trailing ones, so
  // the phrase is three bytes: a, LF, b.
  ASSERT_EQ(run("openssl enc -aes-256-cbc -md sha1 -salt -pass \"pass:$(printf "
                "'a\\nb')\" -in '" +
                plain + "' -out '" + out + "' 2>/dev/null"),
            0);
  EXPECT_EQ(init_with(out, "FILE:" + dir.write("filekey", "a\nb\n")), 0);
}

TEST_F(FileKey, FileKeyOverTheLimitIsTooLong) {
  const std::string path = dir.write("filekey", hex_digits(257) + "\n");
  // The container's phrase is x, so this would fail at decryption too; the single expected report
  // shows that the length check stopped it first.
  EXPECT_EQ(init_with(container("x"), "FILE:" + path), 1);
  expect_only_report(format_report(
      2, "Cannot read %s, the filekey is too long, max secret size is %dB ",
      64, {path, 256}));
}

TEST_F(FileKey, UnreadableFileKeyFilesFailBeforeTheKeyFile) {
  struct Case {
    const char *what;
    std::string path;
    unsigned int code;
    int error;
  };
  // Code 29 goes with a file that can't be opened, code 2 with one that opens but yields no key. A
  // folder opens for reading and fails only at the read, hence EISDIR under code 2. With line ends
  // alone, nothing is left once they are dropped, as in an empty file.
  const Case cases[] = {
      {"missing", dir.path() + "/none", 29, ENOENT},
      {"empty path", "", 29, ENOENT},
      {"empty", dir.write("empty", ""), 2, 0},
      {"line ends only", dir.write("blank", "\r\n\n"), 2, 0},
      {"a folder", dir.path(), 2, EISDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // The key file is missing too: the file key's error is the one reported,
    // and never a value errno had before.
    errno = EILSEQ;
    EXPECT_EQ(init_with(dir.path() + "/no-keys.enc", "FILE:" + c.path), 1);
    expect_only_report(code_report(c.code, 64, {c.path, c.error}));
  }
}

TEST_F(FileKey, PrefixIsCaseSensitiveAndWholeElsewhere) {
  for (const std::string phrase : {"file:/etc/hostname", "FILE", "FILE "}) {
    SCOPED_TRACE(phrase);
    restart();
    // The same text is passphrase and setting, so loading succeeds only if it is taken literally
    // and not as a file to read.
    EXPECT_EQ(init_with(container(phrase), phrase), 0);
  }
}

TEST_F(FileKey, NulByteEndsTheFileKey) {
  // The explicit length 6 is needed: built from the literal alone, the string would stop at the
  // NUL and hold just ab.
  const std::string path = dir.write("filekey", std::string("ab\0cd\n", 6));
  EXPECT_EQ(init_with(container("ab"), "FILE:" + path), 0);
}

} // namespace
} // namespace keldra_test
