// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys run as an operator runs it: the built tool in a scratch folder,
// its exit status and both its outputs kept, as root or as an unprivileged
// user.
#ifndef KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H
#define KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H

#include <string>

#include "tests/support/background.h"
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
  // Every run of the tool from this test, through tool() or any command of
  // the test's own, has the memory folder runtime() as its
  // $XDG_RUNTIME_DIR.
  ToolTest();
  ~ToolTest() override;
  // Runs the tool with `args` (already quoted for the shell) in the scratch
  // folder through `sh -c`; `prefix` goes before the tool (a user to run as,
  // variables), `suffix` after its arguments (redirections of input).
  ToolRun tool(const std::string &args, const std::string &prefix = "",
               const std::string &suffix = "");
  // The command line that runs the tool so, for a test to put in a shell
  // command of its own.
  std::string tool_command(const std::string &args,
                           const std::string &prefix = "") const;
  // The same, for a Background: the shell execs into `prefix` (a user to
  // run as, variables, but no shell words) and so into the tool, whose
  // process the Background's is.
  std::string tool_exec(const std::string &args,
                        const std::string &prefix = "") const;
  // The usual start: `file_key` in the file-key file "pass", keys.txt
  // made by `generate GENERATE --out keys.txt`, and keys.enc, keys.txt
  // sealed under "pass". False, with the failing run reported, if a step
  // failed.
  bool make_key_files(const std::string &file_key, const std::string &generate);
  // A wrong file key passes a container's padding check one time in 256,
  // and the text it opens is then noise, which the server refuses as a
  // syntax error rather than as a wrong key. For a test that needs the
  // wrong key refused as one: `sealed` is sealed again from `plain` under
  // the file key in `key_file`, with a new salt each time, until the file
  // key in `wrong_key_file` does not open it. False, with the failing run
  // reported, if a step failed.
  bool reseal_until_refused(const std::string &plain, const std::string &sealed,
                            const std::string &key_file,
                            const std::string &wrong_key_file);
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
  // the tests run as root, else as the tests' own user ("env": they are
  // unprivileged already). Empty when that user cannot run the built tool
  // here. Whatever else a test does as root
  // (giving a file to nobody) it asks for apart.
  std::string unprivileged();
  // The tool run at a pseudo-terminal of its own, played by `steps` (see
  // pty_drive.py): what the terminal showed, the notes, and the exit.
  // `wrapper` runs the tool itself (strace, say), inside the terminal.
  std::string at_terminal(const std::string &steps, const std::string &args,
                          const std::string &prefix = "",
                          const std::string &wrapper = "");

  // The tool's memory folder: private to the tests' user, on /dev/shm
  // where there is one, removed with all in it at the end. An edit puts its
  // copy there, so a test looks for copies there and nowhere else.
  const std::string &runtime() const { return runtime_.path(); }
  // The names in it, hidden ones too, a line each; empty when it is empty.
  std::string in_runtime() const;

  // Why strace cannot trace the tool here, or empty when it can: it is
  // missing, or the system does not let it trace.
  static std::string strace_missing();
  // Why strace cannot show the names the tool passes to its calls, or
  // empty when it can. The tool makes itself non-dumpable, and a tracer
  // without CAP_SYS_PTRACE then reads none of its memory: a trace shows
  // addresses where the names were. Learnt from a run on a known name.
  static std::string strace_blind();

  ScratchDir dir;

private:
  ScratchDir runtime_;
  std::string saved_runtime_; // $XDG_RUNTIME_DIR before, restored after
  bool had_runtime_ = false;
};

// What the tool said, without its warning that no system log is reachable:
// whether one is there is the machine's.
std::string without_system_log_warning(const std::string &err);

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_TOOL_RUNNER_H
