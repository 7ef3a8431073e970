// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What the tests share: keldra.so loaded fresh into minihost for each test,
// a scratch folder for key files, and the checks that every failure case
// makes (its one report, and no descriptor left open).
#ifndef KELDRA_TESTS_SUPPORT_HARNESS_H
#define KELDRA_TESTS_SUPPORT_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace keldra_test {

using minihost::Report;
using minihost::ReportArg;
using Args = std::vector<ReportArg>;

// What one report must be: the operation that made it, its code, flags word,
// format (empty for error_by_code) and decoded arguments.
struct ExpectedReport {
  Report::Via via;
  unsigned int code;
  unsigned long flags;
  std::string format;
  Args args;
};
inline ExpectedReport code_report(unsigned int code, unsigned long flags,
                                  Args args) {
  return {Report::Via::code, code, flags, "", std::move(args)};
}
inline ExpectedReport format_report(unsigned int code, std::string format,
                                    unsigned long flags, Args args) {
  return {Report::Via::format, code, flags, std::move(format),
          std::move(args)};
}
// The report of an error in key file text.
inline ExpectedReport text_error(const std::string &reason,
                                 const std::string &path, unsigned int line,
                                 unsigned long column) {
  return format_report(2, "%s at %s line %u, column %zu", 64,
                       {reason, path, line, column});
}
// Checks every field of `actual` against `expected`.
void expect_report(const Report &actual, const ExpectedReport &expected);
// Checks that the host's log holds exactly this one report.
void expect_only_report(const ExpectedReport &expected);

// Open descriptors of this process.
int open_fd_count();

// A folder of its own under the system's temporary folder ($TMPDIR, else
// /tmp), or under `base`, removed whole at the end.
class ScratchDir {
public:
  explicit ScratchDir(const std::string &base = "");
  ~ScratchDir();
  const std::string &path() const { return path_; }
  // Writes `bytes` to a file in the folder and returns its path.
  std::string write(const std::string &name, const std::string &bytes,
                    unsigned int mode = 0600) const;

private:
  std::string path_;
};

// A whole file's bytes, empty when it cannot be read.
std::string read_file(const std::string &path);

// Runs a shell command; its exit status.
int run(const std::string &command);
// A container of the file at `plain`, written to `out` by the openssl
// command under a pass phrase of one line and, when given, a fixed salt of 16
// hex digits.
void openssl_encrypt(const std::string &plain, const std::string &out,
                     const std::string &phrase,
                     const std::string &salt_hex = "");

// "0123…" hex digits, `count` of them, from a seed; decode() gives their bytes.
std::string hex_digits(size_t count, unsigned int seed = 0);
std::vector<unsigned char> decode_hex(const std::string &hex);
// Lower-case hex of `count` bytes.
std::string encode_hex(const void *bytes, size_t count);
inline std::string encode_hex(const std::string &bytes) {
  return encode_hex(bytes.data(), bytes.size());
}

// keldra.so freshly loaded with the default services.
class PluginTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // What the plugin gets in its slots; a suite may put spies there.
  virtual minihost::HostServices services() {
    return minihost::default_services();
  }

  // A fresh load of the library, for each row of a table.
  void restart() {
    TearDown();
    SetUp();
  }
  // Loads with these settings; returns what init returned.
  int init_with(const std::string &filename, const std::string &filekey = "");
  // Writes `text` as the key file and loads it.
  int load_text(const std::string &text, const std::string &filekey = "");

  const EncryptionInterface &plugin() const { return loaded->encryption(); }
  std::vector<uint8_t> key_bytes(uint32_t id);
  // The one report of an error in the text of the key file at `key_file`.
  void expect_text_error(const std::string &reason, unsigned int line,
                         unsigned long column);

  ScratchDir dir;
  std::unique_ptr<minihost::Plugin> loaded;
  std::string key_file; // the path load_text wrote
  int fds_before = 0;
};

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_HARNESS_H
