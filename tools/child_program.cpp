// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/child_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/secure_memory.h"
#include "core/unique_fd.h"
#include "keyfile/owners.h"
#include "keyfile/path_walk.h"

namespace keldra_keys {

namespace {

constexpr size_t ERR_LIMIT = 64 * 1024;

struct Pipe {
  keldra::UniqueFd read{-1}, write{-1};
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return false;
    read = keldra::UniqueFd(fds[0]);
    write = keldra::UniqueFd(fds[1]);
    return true;
  }
};

// SIGPIPE held back while the tool writes to the child, which may end
// without reading: the write then fails with EPIPE instead of ending the
// tool. A SIGPIPE that the writes raised is taken before the mask goes.
class SigpipeHeld {
public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // A SIGPIPE that was pending beforehand is left for whoever it was meant for. Otherwise the zero
  // timeout takes what is there and returns at once when there is nothing.
  ~SigpipeHeld() {
    if (!was_pending_) {
      const struct timespec now {};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The folders a child finds its own helpers in: the system's, never the
// person's PATH.
constexpr char CHILD_PATH[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Why the folder or program at `st` is no place to run a program from as
// this user; empty when it is one.
std::string why_unsafe(const struct stat &st, const std::string &path) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return "'" + path + "' belongs to " + keyfile::user_name(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "'" + path + "' can be changed by other users";
  return "";
}

long milliseconds_left(const struct timespec &deadline) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long left = (deadline.tv_sec - now.tv_sec) * 1000 +
                    (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return left > 0 ? left : 0;
}

} // namespace

bool find_program(const std::string &name, std::string &path,
                  int &error_number, std::string &error) {
  const char *search = std::getenv("PATH");
  const std::string folders =
      search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  error_number = ENOENT;
  std::string unsafe;
  for (size_t start = 0; start <= folders.size();) {
    size_t colon = folders.find(':', start);
    if (colon == std::string::npos)
      colon = folders.size();
    const std::string folder = folders.substr(start, colon - start);
    start = colon + 1;
    // The working folder, and any other relative part, may be anyone's.
    if (folder.empty() || folder[0] != '/')
      continue;
    keyfile::PathSpot spot;
    std::string why;
    struct stat st {};
    if (!keyfile::locate(folder + "/" + name, keyfile::LastLink::follow, spot,
                         why) ||
        fstatat(spot.folder.get(), spot.name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
      continue;
    why = why_unsafe(spot.folder_stat, spot.folder_path);
    if (why.empty())
      why = why_unsafe(st, spot.full());
    if (!why.empty()) {
      // Named, and not run: a program found first is meant, and one
      // further along PATH is not what the person would run.
      error_number = EPERM;
      error = "the " + name + " found first in PATH is not run: " + why;
      return false;
    }
    path = spot.full();
    return true;
  }
  error = name + " is not in the folders of PATH";
  return false;
}

bool run_program(const std::vector<std::string> &argv, std::string_view input,
                 size_t out_limit, unsigned int seconds,
                 const std::vector<std::string> &keep,
                 const std::vector<std::pair<std::string, std::string>> &extra,
                 ProgramRun &run) {
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  // What the child sees: nothing of the person's environment but what it
  // needs.
  std::vector<std::string> environment = {CHILD_PATH};
  std::vector<std::string> names = {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE",
                                    "LC_MESSAGES"};
  names.insert(names.end(), keep.begin(), keep.end());
  for (const std::string &name : names)
    if (const char *value = std::getenv(name.c_str()))
      environment.push_back(name + "=" + value);
  for (const auto &[name, value] : extra)
    environment.push_back(name + "=" + value);
  std::vector<char *> env;
  for (std::string &e : environment)
    env.push_back(e.data());
  env.push_back(nullptr);

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    run.start_errno = errno;
    return false;
  }
  SpawnSetup setup;
  // The child's ends become its standard streams (dup2 clears their
  // close-on-exec); every other descriptor of the tool's is closed in it,
  // the folder descriptors and locks among them.
  posix_spawn_file_actions_adddup2(&setup.actions_, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes_, &none);
  posix_spawnattr_setsigdefault(&setup.attributes_, &all);
  posix_spawnattr_setflags(&setup.attributes_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, args[0], &setup.actions_,
                                  &setup.attributes_, args.data(), env.data());
  if (spawned != 0) {
    run.start_errno = spawned;
    return false;
  }
  in.read.close();
  out.write.close();
  err.write.close();

  SigpipeHeld held;
  fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty())
    in.write.close();
  char buffer[4096];
  while (out.read.valid() || err.read.valid()) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in.write.valid()) {
      in_at = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (out.read.valid()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.valid()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    const long left = milliseconds_left(deadline);
    const int ready = left > 0 ? poll(fds, n, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      run.timed_out = ready == 0;
      break;
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const ssize_t w = ::write(in.write.get(), input.data() + written,
                                input.size() - written);
      if (w > 0)
        written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) ||
          written == input.size())
        in.write.close(); // all given, or the child reads no more
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t r = ::read(out.read.get(), buffer, sizeof buffer);
      if (r > 0) {
        if (run.out.value().size() + static_cast<size_t>(r) <= out_limit)
          run.out.value().append(buffer, static_cast<size_t>(r));
        else
          run.out_too_long = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.read.close();
      }
    }
    if (err_at >= 0 && fds[err_at].revents != 0) {
      const ssize_t r = ::read(err.read.get(), buffer, sizeof buffer);
      if (r > 0) {
        if (run.err.size() < ERR_LIMIT)
          run.err.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        err.read.close();
      }
    }
  }
  keldra::wipe(buffer, sizeof buffer);
  in.write.close();
  out.read.close();
  err.read.close();
  // One that closed its streams but goes on is waited for up to the limit,
  // and then ended.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR))
      break;
    if (run.timed_out || milliseconds_left(deadline) == 0) {
      run.timed_out = true;
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(5 * 1000);
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

} // namespace keldra_keys
