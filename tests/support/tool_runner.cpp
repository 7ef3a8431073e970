// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/tool_runner.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "core/secret_string.h"
#include "keyfile/container.h"
#include "keyfile/file_key_setting.h"

namespace keldra_test {

namespace {

// Where the tests' memory folders go: /dev/shm where it is a memory-backed
// folder this user can write; else the temporary folder, which the tool
// passes over for /dev/shm as it should.
std::string memory_base() {
  // The type is checked because /dev/shm may be a plain folder on disk. The empty result makes
  // ScratchDir choose the temporary folder.
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
      access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "";
}

// What one run of the tool under strace, on a name it is given, shows.
struct StraceProbe {
  std::string missing; // why strace cannot trace the tool at all
  std::string blind;   // why it cannot show the names the tool passes
};

// Probes once per process and keeps the answer, as each probe starts several programs. The result
// is filled in place, so a return halfway leaves what was found so far for later callers.
const StraceProbe &strace_probe() {
  static std::optional<StraceProbe> probe;
  if (probe)
    return *probe;
  probe.emplace();
  if (run("command -v strace >/dev/null 2>&1") != 0) {
    probe->missing = probe->blind = "no strace";
    return *probe;
  }
  const ScratchDir scratch;
  const std::string log = scratch.path() + "/trace";
  // The name is looked for in a new, empty folder, so the tool is expected to fail; its exit
  // status is ignored and only the trace counts.
  run("cd '" + scratch.path() + "' && " + STRACE + " -o '" + log +
      "' -e trace=openat,open " + KELDRA_TOOL_PATH +
      " check --filename keldra-strace-probe.txt >/dev/null 2>&1");
  const std::string trace = read_file(log);
  // Three outcomes: no open call in the trace sets both reasons; open calls without the quoted
  // name set `blind` alone; the name in quotes leaves both empty. strace prints a bare address
  // where it can't read a string, hence the search for the quotes too.
  if (trace.find("open") == std::string::npos)
    probe->missing = probe->blind =
        "strace cannot trace the tool here: " +
        (trace.empty() ? std::string("it wrote no trace") : trace);
  else if (trace.find("\"keldra-strace-probe.txt\"") == std::string::npos)
    probe->blind = "strace cannot read the names the tool passes to its "
                   "calls here (the tool is not dumpable, and this user "
                   "lacks CAP_SYS_PTRACE)";
  return *probe;
}

} // namespace

ToolTest::ToolTest() : runtime_(memory_base()) {
  if (const char *was = std::getenv("XDG_RUNTIME_DIR")) {
    had_runtime_ = true;
    saved_runtime_ = was;
  }
  // Set in the test process itself, so each command started through run() inherits it. The old
  // value was copied first, as setenv may invalidate what getenv returned.
  setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
}

ToolTest::~ToolTest() {
  // A variable that was not set is removed again, not left as an empty string, which programs can
  // tell apart.
  if (had_runtime_)
    setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// Sorted because readdir promises no order: files b and a give "a\nb\n". An empty folder and one
// that can't be opened both give an empty string.
std::string ToolTest::in_runtime() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(runtime().c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const std::string &name : names)
    listed += name + "\n";
  return listed;
}

std::string ToolTest::strace_missing() { return strace_probe().missing; }

std::string ToolTest::strace_blind() { return strace_probe().blind; }

// The prefix stands right before the tool, so it can be variable assignments or a program that
// runs the tool, such as TestUser::as().
std::string ToolTest::tool_command(const std::string &args,
                                   const std::string &prefix) const {
  return "cd '" + dir.path() + "' && " + prefix + " " + KELDRA_TOOL_PATH +
         " " + args;
}

// With exec, the shell becomes env and env becomes the tool, so the process id of the shell ends
// up as the tool's and a signal sent to it arrives there. env is needed because exec would take an
// assignment for a program's name.
std::string ToolTest::tool_exec(const std::string &args,
                                const std::string &prefix) const {
  return "cd '" + dir.path() + "' && exec env " + prefix + " " +
         KELDRA_TOOL_PATH + " " + args;
}

// The suffix comes before the redirections, so these win over any that it makes for the same
// streams.
ToolRun ToolTest::tool(const std::string &args, const std::string &prefix,
                       const std::string &suffix) {
  const std::string out = dir.path() + "/.out", err = dir.path() + "/.err";
  const int status = run(tool_command(args, prefix) + " " + suffix + " >'" +
                         out + "' 2>'" + err + "'");
  // Both files are read before they are unlinked; they lie in the folder the tool works in and
  // would otherwise turn up in a test's later look at it.
  ToolRun r{status, read_file(out), read_file(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

// The order matters: encrypt reads the keys.txt that generate wrote. The first command that fails
// ends the sequence, with its error output in the failure.
bool ToolTest::make_key_files(const std::string &file_key,
                              const std::string &generate) {
  dir.write("pass", file_key + "\n");
  for (const std::string &args :
       {"generate " + generate + " --out keys.txt",
        std::string(
            "encrypt --in keys.txt --out keys.enc --filekey-file pass")}) {
    const ToolRun r = tool(args);
    if (r.status != 0) {
      ADD_FAILURE() << args << " exited " << r.status << ": " << r.err;
      return false;
    }
  }
  return true;
}

// A wrong key can happen to open a container, which would upset a test that expects a refusal.
// This seals the plain file again until the wrong key no longer opens the result.
bool ToolTest::reseal_until_refused(const std::string &plain,
                                    const std::string &sealed,
                                    const std::string &key_file,
                                    const std::string &wrong_key_file) {
  keldra::SecretString wrong;
  std::string error;
  if (!keyfile::file_key_from_bytes(file(wrong_key_file), wrong_key_file,
                                    wrong, error)) {
    ADD_FAILURE() << error;
    return false;
  }
  // The container as found and up to 20 new ones are tried. If the twentieth still opens, `tries`
  // is 20, and the failure is recorded after one more sealing that is not tried.
  for (int tries = 0; keyfile::open_container(file(sealed), wrong.view());
       ++tries) {
    const ToolRun r = tool("encrypt --in '" + plain + "' --out '" + sealed +
                           "' --force --filekey-file '" + key_file + "'");
    if (r.status != 0 || tries == 20) {
      ADD_FAILURE() << "sealing '" << sealed << "' again: " << r.err;
      return false;
    }
  }
  return true;
}

// lstat looks at the name itself, so a link is "link" whatever it leads to, even nothing. Any
// lstat failure counts as "nothing".
std::string ToolTest::kind_at(const std::string &name) const {
  struct stat st {};
  if (lstat(path(name).c_str(), &st) != 0)
    return "nothing";
  return S_ISREG(st.st_mode)    ? "file"
         : S_ISLNK(st.st_mode)  ? "link"
         : S_ISDIR(st.st_mode)  ? "folder"
         : S_ISFIFO(st.st_mode) ? "fifo"
         : S_ISSOCK(st.st_mode) ? "socket"
         : S_ISCHR(st.st_mode)  ? "device"
                                : "other";
}

// Both output streams go into one file, so the text returned also holds errors from the driver;
// its exit status is dropped.
std::string ToolTest::at_terminal(const std::string &steps,
                                  const std::string &args,
                                  const std::string &prefix,
                                  const std::string &wrapper) {
  const std::string out = dir.path() + "/.pty";
  run("cd '" + dir.path() + "' && " + prefix + " python3 " + PTY_DRIVE_PATH +
      " " + steps + " -- " + wrapper + " " + KELDRA_TOOL_PATH + " " + args +
      " > '" + out + "' 2>&1");
  const std::string shown = read_file(out);
  unlink(out.c_str());
  return shown;
}

// Gives a prefix for tool(). Without root it is "env", which runs the tool as the user already is;
// an empty string means that no unprivileged run is possible, and callers must check for it.
std::string ToolTest::unprivileged() {
  if (geteuid() != 0)
    return "env";
  if (run("command -v setpriv >/dev/null") != 0) {
    ADD_FAILURE() << "no setpriv to run the tool unprivileged";
    return "";
  }
  const std::string as_nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // mkdtemp makes the folder for its owner alone, so the other user could not even cd into it.
  chmod(dir.path().c_str(), 0777);
  // The build tree may sit in a folder that user cannot enter.
  if (run(tool_command("--version", as_nobody) + " >/dev/null 2>&1") != 0)
    return "";
  return as_nobody;
}

// Each line kept is ended with a newline, so a last line without one gains it: "a" comes back as
// "a\n". Empty text stays empty.
std::string without_system_log_warning(const std::string &err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("no system log is reachable") == std::string::npos)
      kept += line + "\n";
  return kept;
}

} // namespace keldra_test
