// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <sys/wait.h>
#include <stdexcept>

namespace keldra_test {

// Counts the entries of /proc/self/fd, one for each open descriptor, or gives -1 when that folder
// can't be listed. SetUp and TearDown compare two such counts.
int open_fd_count() {
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  // The entries are named by number, so the test for a dot drops just "." and "..".
  while (dirent *e = readdir(d))
    count += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return count - 1; // the descriptor of the listing itself
}

ScratchDir::ScratchDir(const std::string &base) {
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes over the six X's in place, so the pattern has
  // to be a string of our own that it can change.
  std::string pattern =
      (base.empty() ? std::string(tmp && *tmp ? tmp : "/tmp") : base) +
      "/keldra-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // FTW_DEPTH visits what a folder holds before the folder, which remove() can only take away once
  // it is empty. FTW_PHYS has a link removed itself, not followed out of the scratch folder.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::write(const std::string &name, const std::string &bytes,
                              unsigned int mode) const {
  const std::string p = path_ + "/" + name;
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0)
    throw std::runtime_error("cannot write " + p);
  if (!bytes.empty() &&
      ::write(fd, bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write to " + p);
  close(fd);
  // The umask narrows the mode given to open, and a file that was already there keeps its old one.
  // With a umask of 022, 0666 would come out as 0644; chmod sets exactly what was asked.
  chmod(p.c_str(), mode);
  return p;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// system() gives a wait status, not an exit code: on Linux, exit 3 arrives as 768 and is unpacked
// to 3. A shell that could not be started or was ended by a signal gives -1.
int run(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void openssl_encrypt(const std::string &plain, const std::string &out,
                     const std::string &phrase,
                     const std::string &salt_hex) {
  // The phrase goes through a file, out of the command line.
  std::string pass = "pass:";
  // An empty phrase stays as "pass:" with nothing after it, and no file is made.
  if (!phrase.empty()) {
    const std::string pass_file = out + ".pass";
    FILE *f = fopen(pass_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", phrase.c_str());
    fclose(f);
    pass = "file:" + pass_file;
  }
  const std::string salt = salt_hex.empty() ? "" : " -S " + salt_hex;
  // With a salt of its own choosing, openssl writes the ciphertext alone; the
  // container's header then comes from here.
  const std::string body = salt_hex.empty() ? out : out + ".body";
  // The digest is named because openssl's default for deriving the key has differed between
  // releases. The paths stand in single quotes, so they must not hold one themselves.
  const std::string command = "openssl enc -aes-256-cbc -md sha1 -salt" +
                              salt + " -pass '" + pass + "' -in '" + plain +
                              "' -out '" + body + "' 2>/dev/null";
  ASSERT_EQ(run(command), 0) << command;
  if (!salt_hex.empty()) {
    std::ifstream in(body, std::ios::binary);
    std::ofstream container(out, std::ios::binary);
    // The header is the 8 bytes "Salted__" and then the salt: 16 hex digits make 8 bytes, so the
    // ciphertext starts at byte 16.
    const auto salt_bytes = decode_hex(salt_hex);
    container << "Salted__";
    container.write(reinterpret_cast<const char *>(salt_bytes.data()),
                    static_cast<std::streamsize>(salt_bytes.size()));
    container << in.rdbuf();
  }
}

// A linear congruential generator, so the same seed gives the same digits on every run. The digit
// comes from bits 16 and up, as the low bits of such a generator repeat quickly. For seed 0, x
// starts at 12345 and steps to 3554416254; shifted that is 54236, and 54236 % 22 is 6, so the
// first digit is '6'.
std::string hex_digits(size_t count, unsigned int seed) {
  static const char digits[] = "0123456789abcdefABCDEF";
  std::string s;
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    s += digits[(x >> 16) % 22];
  }
  return s;
}

std::string encode_hex(const void *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(bytes);
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes the digits in pairs and drops an odd last one: "abc" gives the single byte 0xab. stoi
// throws on a pair that doesn't begin with a number.
std::vector<unsigned char> decode_hex(const std::string &hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(
        std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void PluginTest::SetUp() {
  minihost::clear_reports();
  // Counted before the load, so that whatever the load opens shows up as a difference in TearDown.
  fds_before = open_fd_count();
  std::string error;
  loaded = minihost::Plugin::load(KELDRA_PLUGIN_PATH, error, services());
  ASSERT_TRUE(loaded) << error;
}

void PluginTest::TearDown() {
  // The plugin goes first, so that a descriptor it holds while loaded is not taken for one left
  // open.
  loaded.reset();
  // Every path of a load, failed or not, closes what it opened.
  EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor was left open";
}

// A refused setting is recorded as a failure but init still runs. Its result is returned unjudged,
// so that tests of failing loads can check it.
int PluginTest::init_with(const std::string &filename,
                          const std::string &filekey) {
  std::string error;
  EXPECT_TRUE(loaded->set("filename", filename, error)) << error;
  EXPECT_TRUE(loaded->set("filekey", filekey, error)) << error;
  return loaded->init();
}

int PluginTest::load_text(const std::string &text, const std::string &filekey) {
  key_file = dir.write("keys.txt", text);
  return init_with(key_file, filekey);
}

// `length` goes in as the room in the buffer and is read back as the key's size. A nonzero result
// from get_key gives an empty vector.
std::vector<uint8_t> PluginTest::key_bytes(uint32_t id) {
  unsigned char buffer[32];
  unsigned int length = sizeof buffer;
  if (plugin().get_key(id, 1, buffer, &length) != 0)
    return {};
  return std::vector<uint8_t>(buffer, buffer + length);
}

void expect_report(const Report &actual, const ExpectedReport &expected) {
  SCOPED_TRACE(actual.line);
  EXPECT_EQ(actual.via, expected.via);
  EXPECT_EQ(actual.code, expected.code);
  EXPECT_EQ(actual.flags, expected.flags);
  EXPECT_EQ(actual.format, expected.format);
  EXPECT_EQ(actual.args, expected.args);
}

void expect_only_report(const ExpectedReport &expected) {
  const auto all = minihost::reports();
  std::string lines;
  for (const auto &r : all)
    lines += "\n  " + r.line;
  // Stops here on a wrong count, since front() of an empty list is undefined; the message lists
  // every report that came.
  ASSERT_EQ(all.size(), 1u) << "reports:" << lines;
  expect_report(all.front(), expected);
}

// The path expected in the report is `key_file`, so load_text has to have run first.
void PluginTest::expect_text_error(const std::string &reason,
                                   unsigned int line, unsigned long column) {
  expect_only_report(text_error(reason, key_file, line, column));
}

} // namespace keldra_test
