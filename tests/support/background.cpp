// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace keldra_test {

Background::Background(const std::string &command) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(pipe_fds[0], STDIN_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Set here too, so that a signal to the group reaches it at once.
  setpgid(pid_, pid_);
  close(pipe_fds[0]);
  input_ = pipe_fds[1];
}

Background::~Background() {
  close_input();
  // The group outlives its leader where the command left children (an
  // editor, a holder of a lock): all of it goes.
  kill(-pid_, SIGKILL);
  if (!reaped_)
    waitpid(pid_, &status_, 0);
}

void Background::close_input() {
  if (input_ >= 0)
    close(input_);
  input_ = -1;
}

void Background::signal(int signal) const {
  if (!reaped_)
    kill(pid_, signal);
}

int Background::wait() {
  if (!reaped_ && !wait_until([&] {
        reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return reaped_;
      }))
    return -1;
  return status_;
}

bool wait_until(const std::function<bool()> &ready, int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline)
      return ready();
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

bool holds_a_lock(pid_t pid) {
  // "1: FLOCK  ADVISORY  WRITE 4350 fe:00:10952786 0 EOF"; a waiter's line
  // has "->" after the number and holds nothing.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder;
    fields >> number >> kind;
    if (kind == "->")
      continue;
    fields >> mode >> access >> holder;
    if (holder == std::to_string(pid))
      return true;
  }
  return false;
}

} // namespace keldra_test
