// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace keldra_test {

// Runs the tool from the fixture's scratch folder, so relative file names in its arguments land
// there. tool_command builds the line both for tool, which catches the output in files, and for
// the trial run in unprivileged; make_key_files works through tool. The prefix stands right before
// the program, so a setpriv there changes the user for the program and not for the shell around
// it.
std::string ToolTest::tool_command(const std::string &args,
                                   const std::string &prefix) const {
  return "cd '" + dir.path() + "' && " + prefix + " " + KELDRA_TOOL_PATH +
         " " + args;
}

ToolRun ToolTest::tool(const std::string &args, const std::string &prefix,
                       const std::string &suffix) {
  const std::string out = dir.path() + "/.out", err = dir.path() + "/.err";
  // The redirections come last: with a pipe in suffix, they and the status belong to the pipe's
  // last command.
  const int status = run(tool_command(args, prefix) + " " + suffix + " >'" +
                         out + "' 2>'" + err + "'");
  ToolRun r{status, read_file(out), read_file(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

bool ToolTest::make_key_files(const std::string &file_key,
                              const std::string &generate) {
  dir.write("pass", file_key + "\n");
  // The order matters, as encrypt reads the keys.txt that generate writes.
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

std::string ToolTest::kind_at(const std::string &name) const {
  struct stat st {};
  // lstat looks at the name itself, so even a dangling link counts as "link".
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

std::string ToolTest::at_terminal(const std::string &steps,
                                  const std::string &args,
                                  const std::string &prefix) {
  const std::string out = dir.path() + "/.pty";
  run("cd '" + dir.path() + "' && " + prefix + " python3 " + PTY_DRIVE_PATH +
      " " + steps + " -- " + KELDRA_TOOL_PATH + " " + args + " > '" + out +
      "' 2>&1");
  const std::string shown = read_file(out);
  unlink(out.c_str());
  return shown;
}

std::string ToolTest::unprivileged() {
  // A lone space adds nothing to a command but is not empty, which keeps it apart from the empty
  // string returned when the tool cannot be run unprivileged.
  if (geteuid() != 0)
    return " ";
  if (run("command -v setpriv >/dev/null") != 0) {
    ADD_FAILURE() << "no setpriv to run the tool unprivileged";
    return "";
  }
  const std::string as_nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // mkdtemp makes the folder for its owner alone, so the other user could not enter it without
  // this.
  chmod(dir.path().c_str(), 0777);
  // The build tree may sit in a folder that user cannot enter.
  if (run(tool_command("--version", as_nobody) + " >/dev/null 2>&1") != 0)
    return "";
  return as_nobody;
}

} // namespace keldra_test
