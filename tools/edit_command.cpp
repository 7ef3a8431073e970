// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// edit: a key file's text in the person's editor, never on a disk in the
// clear, and installed only when the server would load it and the person
// agreed to whatever it makes unreadable.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/commands.h"
#include "tools/key_changes.h"
#include "tools/key_file_change.h"
#include "tools/private_copy.h"
#include "tools/terminal_prompt.h"

namespace keldra_keys {

namespace {

// The editor's command: $VISUAL, else $EDITOR, else vi, but vi only at a
// terminal. Empty, with the reason, when there is none to run.
std::string editor_command(bool at_terminal, std::string &error) {
  const char *visual = std::getenv("VISUAL");
  const char *editor = std::getenv("EDITOR");
  const std::string command = visual && *visual   ? visual
                              : editor && *editor ? editor
                              : at_terminal       ? "vi"
                                                  : "";
  if (command.empty()) {
    error = "there is no terminal for an editor, and none is named: set "
            "VISUAL or EDITOR to an editor that works without one; nothing "
            "was changed";
    return "";
  }
  // The program is looked for as the shell will, so that a missing one is
  // named once, by this tool.
  const std::string program = command.substr(0, command.find(' '));
  bool found = false;
  if (program.find('/') != std::string::npos) {
    found = access(program.c_str(), X_OK) == 0;
  } else if (const char *path = std::getenv("PATH")) {
    const std::string folders = path;
    for (size_t start = 0; !found && start <= folders.size();) {
      size_t colon = folders.find(':', start);
      if (colon == std::string::npos)
        colon = folders.size();
      const std::string folder = folders.substr(start, colon - start);
      found = access(((folder.empty() ? "." : folder) + "/" + program).c_str(),
                     X_OK) == 0;
      start = colon + 1;
    }
  }
  if (!found) {
    error = "can't run the editor '" + program + "': not found; nothing was "
            "changed";
    return "";
  }
  return command;
}

// Runs the editor on `path` as a shell would; true when it exits 0. The
// tool ignores the terminal's interrupt keys meanwhile: they are the
// editor's. Without a terminal the editor's output goes nowhere, so that
// no key text reaches the tool's standard output or error.
bool run_editor(const std::string &command, const std::string &path,
                bool at_terminal) {
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  const pid_t child = fork();
  if (child == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (!at_terminal) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const std::string script = command + " \"$1\"";
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ok = child > 0;
  while (ok && waitpid(child, &status, 0) < 0)
    ok = errno == EINTR;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int run_edit(const EditOptions &options) {
  const bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  std::string error;
  const std::string command = editor_command(at_terminal, error);
  if (command.empty())
    return refuse(error);
  // Its watcher starts before any secret is read.
  PrivateCopy copy;
  if (!copy.prepare(error))
    return refuse(error);
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.file.name();
  if (!copy.create(change.current.text.view(), error))
    return refuse(error);

  for (;;) {
    const bool edited = run_editor(command, copy.path(), at_terminal);
    copy.remove_leftovers();
    if (!edited)
      return refuse("the editor '" + command + "' did not end well; '" +
                    target + "' is unchanged");
    keyfile::SecretString text;
    if (!copy.read(text, error))
      return refuse(error);
    if (text.view() == change.current.text.view()) {
      say("no change; '" + target + "' is as it was");
      return EXIT_OK;
    }
    keldra::KeyStore after;
    if (!parse_key_text(text.view(), target, after, true)) {
      say("the server would refuse this text");
      if (at_terminal && can_prompt() && ask_yes("Edit it again?"))
        continue;
      return refuse("'" + target + "' is unchanged");
    }
    const KeyChanges changes = compare_keys(change.keys, after);
    std::vector<std::string> lines = describe(changes);
    if (changes.loses_data()) {
      lines.push_back("data encrypted under a removed or changed key can "
                      "never be read again");
      if (!agreed_to(lines, options.yes))
        return EXIT_REFUSED;
    } else {
      for (const std::string &line : lines)
        say(line);
    }
    const int status = finish_change(change, text.view(),
                                     change.current.file_key,
                                     change.current.encrypted, options.file);
    if (status == EXIT_OK)
      say("'" + target + "' is changed");
    return status;
  }
}

} // namespace keldra_keys
