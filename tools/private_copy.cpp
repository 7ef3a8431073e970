// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/private_copy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "keyfile/file_wipe.h"
#include "keyfile/path_walk.h"
#include "keyfile/signal_cleanup.h"
#include "keyfile/whole_file.h"
#include "tools/terminal_text.h"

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

// The copy first, by its name, then whatever else the folder holds: a
// folder that cannot be listed still loses the text. True when it is gone.
bool wipe_copy_folder(int base, const char *name) {
  const int dir =
      openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    keyfile::wipe_and_remove(dir, COPY_NAME);
    close(dir);
  }
  return keyfile::wipe_folder(base, name);
}

// Copies whose run is gone, in the folder open as `base`: the person's own,
// private, and no run holds their lock.
void remove_abandoned_in(int base, const std::string &base_path) {
  std::vector<std::string> names;
  std::string error;
  if (!keyfile::folder_entries(base, names, error))
    return; // nothing to go by; the watchers and the next run see to it
  for (const std::string &name : names) {
    if (name.compare(0, sizeof COPY_PREFIX - 1, COPY_PREFIX) != 0)
      continue;
    // One that a run was killed while making (its name starts with a dot)
    // is empty: it is left alone, as it may be another run's in the making.
    keldra::UniqueFd dir(openat(base, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                    O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || fstat(dir.get(), &st) != 0 ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    if (wipe_copy_folder(base, name.c_str()))
      say("removed '" + base_path + "/" + name + "', the plain copy of a "
          "keldra-keys edit that was interrupted");
  }
}

// The watcher, in the child: waits for the name of the folder, then for
// the end of the edit (the pipe's other end closed, however the edit
// ended), and wipes the folder. System calls only.
[[noreturn]] void watch(int pipe_in, int base) {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN,
                SIGTTOU})
    signal(s, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the edit's but these two: no lock, stream or key file stays
  // open for longer than the edit.
  const unsigned int low = static_cast<unsigned int>(std::min(pipe_in, base));
  const unsigned int high = static_cast<unsigned int>(std::max(pipe_in, base));
  if (close_range(high + 1, ~0U, 0) != 0) // a kernel before 5.9
    for (long fd = high + 1, top = sysconf(_SC_OPEN_MAX); fd < top; ++fd)
      close(static_cast<int>(fd));
  for (unsigned int fd = 0; fd < high; ++fd)
    if (fd != low)
      close(static_cast<int>(fd));
  char name[NAME_MAX + 2];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(pipe_in, name + got, sizeof name - 1 - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
    if (got == sizeof name - 1)
      got = 0; // no name is that long
  }
  while (got > 0 && name[got - 1] == '\n')
    --got;
  name[got] = '\0';
  if (got > 0)
    wipe_copy_folder(base, name);
  _exit(0);
}

} // namespace

void remove_abandoned_copies() {
  std::string base_path, error;
  keldra::UniqueFd base(memory_folder(base_path, error));
  if (base.valid())
    remove_abandoned_in(base.get(), base_path);
}

bool PrivateCopy::prepare(std::string &error) {
  base_ = keldra::UniqueFd(memory_folder(base_path_, error));
  if (!base_.valid())
    return false;
  remove_abandoned_in(base_.get(), base_path_);
  start_watcher();
  return true;
}

void PrivateCopy::start_watcher() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return; // the signal handler and the next command are left
  const pid_t child = fork();
  if (child == 0)
    watch(fds[0], base_.get());
  close(fds[0]);
  if (child < 0) {
    close(fds[1]);
    return;
  }
  watcher_pipe_ = keldra::UniqueFd(fds[1]);
  watcher_ = child;
}

void PrivateCopy::tell_watcher(const std::string &name) {
  if (!watcher_pipe_.valid())
    return;
  const std::string line = name + "\n";
  if (::write(watcher_pipe_.get(), line.data(), line.size()) !=
      static_cast<ssize_t>(line.size()))
    watcher_pipe_.close();
}

bool PrivateCopy::create(std::string_view text, std::string &error) {
  // Made and locked under a name that no other run looks at, and only then
  // given the name by which a later run tells an abandoned copy.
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
  folder_slot_ = keyfile::remove_folder_on_signal(base_.get(), folder_name_);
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
  keyfile::forget_on_signal(folder_slot_);
  folder_name_ = name;
  folder_slot_ = keyfile::remove_folder_on_signal(base_.get(), folder_name_);
  tell_watcher(folder_name_);
  // The copy by its own name too: it goes first, whatever the folder's
  // listing does.
  file_slot_ = keyfile::remove_on_signal(folder_.get(), COPY_NAME);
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

PrivateCopy::~PrivateCopy() {
  if (!folder_name_.empty() && base_.valid() &&
      !wipe_copy_folder(base_.get(), folder_name_.c_str()) &&
      folder_name_[0] != '.')
    say("can't remove the private folder '" + base_path_ + "/" +
        folder_name_ + "', which may hold an editor's copy of the text: "
        "remove it");
  keyfile::forget_on_signal(file_slot_);
  keyfile::forget_on_signal(folder_slot_);
  folder_.close();
  // The watcher finds the edit over, and nothing left to wipe.
  watcher_pipe_.close();
  if (watcher_ > 0)
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string PrivateCopy::path() const {
  return base_path_ + "/" + folder_name_ + "/" + COPY_NAME;
}

void PrivateCopy::remove_leftovers() {
  std::vector<std::string> names;
  std::string error;
  if (!keyfile::folder_entries(folder_.get(), names, error)) {
    say_warning("the private folder '" + base_path_ + "/" + folder_name_ +
                "' " + error + ", so an editor's copies in it can't be "
                "found before the edit ends");
    return;
  }
  for (const std::string &name : names)
    if (name != COPY_NAME &&
        !keyfile::wipe_and_remove(folder_.get(), name.c_str()))
      unlinkat(folder_.get(), name.c_str(), 0);
}

bool PrivateCopy::read(keyfile::SecretString &text, std::string &error) {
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

} // namespace keldra_keys
