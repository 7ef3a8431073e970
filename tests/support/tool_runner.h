// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys run as an operator runs it: the built tool in a scratch folder,
// its exit status and both its outputs kept, as root or as an unprivileged
// user.
#ifndef KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H
#define KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H

#include <string>

#include "tests/support/harness.h"

namespace keldra_test {

// What runs the tool under strace: LeakSanitizer cannot work in a traced
// process, and says so by failing it.
constexpr char STRACE[] = "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace";

struct ToolRun {
  int status;
  std::string out; // standard output
  std::string err; // standard error
};

class ToolTest : public ::testing::Test {
protected:
  // Runs the tool with `args` (already quoted for the shell) in the scratch
  // folder through `sh -c`; `prefix` goes before the tool (a user to run as,
  // variables), `suffix` after its arguments (redirections of input).
  ToolRun tool(const std::string &args, const std::string &prefix = "",
               const std::string &suffix = "");
  // The command line that runs the tool so, for a test to put in a shell
  // command of its own.
  std::string tool_command(const std::string &args,
                           const std::string &prefix = "") const;
  // The usual start: `file_key` in the file-key file "pass", keys.txt
  // made by `generate GENERATE --out keys.txt`, and keys.enc, keys.txt
  // sealed under "pass". False, with the failing run reported, if a step
  // failed.
  bool make_key_files(const std::string &file_key, const std::string &generate);
  std::string file(const std::string &name) const {
    return read_file(dir.path() + "/" + name);
  }
  std::string path(const std::string &name) const {
    return dir.path() + "/" + name;
  }
  // What is at `name`, not following a link: "file", "link", "folder",
  // "fifo", "socket", "device", "other" or "nothing".
  std::string kind_at(const std::string &name) const;
  // The prefix that runs the tool as an unprivileged user: as nobody when
  // the tests run as root, else as the tests' own user. Empty, with the test
  // skipped, when that user cannot run the built tool here.
  std::string unprivileged();
  // The tool run at a pseudo-terminal of its own, played by `steps` (see
  // pty_drive.py): what the terminal showed, the notes, and the exit.
  std::string at_terminal(const std::string &steps, const std::string &args,
                          const std::string &prefix = "");

  ScratchDir dir;
};

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H
