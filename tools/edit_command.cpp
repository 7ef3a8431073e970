// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// edit: a key file's text in the person's editor, never on a disk in the
// clear, and installed only when the server would load it and the person
// agreed to whatever it makes unreadable.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keyfile/file_wipe.h"
#include "keyfile/path_walk.h"
#include "keyfile/signal_cleanup.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"
#include "tools/key_changes.h"
#include "tools/key_file_change.h"
#include "tools/terminal_prompt.h"

namespace keldra_keys {

namespace {

constexpr char COPY_PREFIX[] = "keldra-edit-";
constexpr char COPY_NAME[] = "keys.txt";

bool memory_backed(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// A folder on a memory-backed filesystem for the copy: $XDG_RUNTIME_DIR
// where it is the person's own and private, else /dev/shm. Its path in
// `path`; -1 with a message when there is none.
int memory_folder(std::string &path, std::string &error) {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    keldra::UniqueFd fd(
        open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0 && memory_backed(fd.get())) {
      path = runtime;
      return fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    }
  }
  keldra::UniqueFd shm(
      open("/dev/shm", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (shm.valid() && memory_backed(shm.get())) {
    path = "/dev/shm";
    return fcntl(shm.get(), F_DUPFD_CLOEXEC, 0);
  }
  error = "there is no memory-backed folder for the plain text while it is "
          "edited ($XDG_RUNTIME_DIR is none, private to you, and neither is "
          "/dev/shm); nothing was done";
  return -1;
}

std::string random_name() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (unsigned char &b : bytes)
      b = static_cast<unsigned char>(rand());
  std::string name = COPY_PREFIX;
  for (unsigned char b : bytes)
    name += letters[b % (sizeof letters - 1)];
  return name;
}

// The text in a file of its own, in a folder of its own (0700) on a
// memory-backed filesystem. The folder is locked while this run lives, so
// that a later run knows a folder whose lock is free for one a killed run
// left; every file in it is overwritten with zeros and removed with it when
// the copy goes, or when a signal (a hangup among them) ends the process.
class PrivateCopy {
public:
  bool create(std::string_view text, std::string &error) {
    base_ = keldra::UniqueFd(memory_folder(base_path_, error));
    if (!base_.valid())
      return false;
    remove_abandoned();
    // Made and locked under a name that no other run looks at, and only
    // then given the name by which a later run tells an abandoned copy.
    std::string making;
    for (int attempt = 0; attempt < 100 && making.empty(); ++attempt) {
      const std::string name = "." + random_name();
      if (mkdirat(base_.get(), name.c_str(), 0700) == 0)
        making = name;
      else if (errno != EEXIST)
        break;
    }
    if (making.empty()) {
      error = "can't make a private folder in '" + base_path_ + "': " +
              strerror(errno);
      return false;
    }
    folder_name_ = making;
    slot_ = keyfile::remove_folder_on_signal(base_.get(), folder_name_);
    folder_ = keldra::UniqueFd(openat(base_.get(), making.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                          O_CLOEXEC));
    struct stat st {};
    if (!folder_.valid() || fstat(folder_.get(), &st) != 0 ||
        st.st_uid != geteuid() || fchmod(folder_.get(), 0700) != 0 ||
        flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
      error = "can't make a private folder in '" + base_path_ + "'";
      return false;
    }
    const std::string name = making.substr(1);
    if (renameat2(base_.get(), making.c_str(), base_.get(), name.c_str(),
                  RENAME_NOREPLACE) != 0) {
      error = "can't make a private folder in '" + base_path_ + "': " +
              strerror(errno);
      return false;
    }
    keyfile::forget_on_signal(slot_);
    folder_name_ = name;
    slot_ = keyfile::remove_folder_on_signal(base_.get(), folder_name_);
    keldra::UniqueFd fd(openat(folder_.get(), COPY_NAME,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                   O_CLOEXEC,
                               0600));
    if (!fd.valid() ||
        ::write(fd.get(), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
      error = "can't write '" + path() + "'";
      return false;
    }
    return true;
  }
  ~PrivateCopy() {
    if (!folder_name_.empty())
      keyfile::wipe_folder(base_.get(), folder_name_.c_str());
    keyfile::forget_on_signal(slot_);
  }
  std::string path() const {
    return base_path_ + "/" + folder_name_ + "/" + COPY_NAME;
  }
  // Files an editor may leave beside the copy (backups, swap files) hold
  // the text too: overwritten and removed.
  void remove_leftovers() {
    for (const std::string &name : entries())
      if (name != COPY_NAME && !keyfile::wipe_and_remove(folder_.get(),
                                                         name.c_str()))
        unlinkat(folder_.get(), name.c_str(), 0);
  }
  bool read(keyfile::SecretString &text, std::string &error) {
    keldra::UniqueFd fd(openat(folder_.get(), COPY_NAME,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "the edited copy is gone or is no regular file; nothing was "
              "changed";
      return false;
    }
    return keyfile::read_whole_fd(fd.get(), path(), text, error);
  }

private:
  std::vector<std::string> entries() const {
    return keyfile::folder_entries(folder_.get());
  }
  // Copies whose run is gone: their folder's lock is free.
  void remove_abandoned() {
    std::vector<std::string> found;
    for (const std::string &name : keyfile::folder_entries(base_.get()))
      if (name.compare(0, sizeof COPY_PREFIX - 1, COPY_PREFIX) == 0)
        found.push_back(name);
    // One that a run was killed while making (its name starts with a dot)
    // is empty: it is left alone, as it may be another run's in the making.
    for (const std::string &name : found) {
      keldra::UniqueFd dir(openat(base_.get(), name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                      O_CLOEXEC));
      struct stat st {};
      if (!dir.valid() || fstat(dir.get(), &st) != 0 ||
          st.st_uid != geteuid() || flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
        continue;
      if (keyfile::wipe_folder(base_.get(), name.c_str()))
        say("removed '" + base_path_ + "/" + name + "', the plain copy of a "
            "keldra-keys edit that was interrupted");
    }
  }

  keldra::UniqueFd base_{-1}, folder_{-1};
  std::string base_path_, folder_name_;
  int slot_ = -1;
};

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
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.file.name();
  PrivateCopy copy;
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
