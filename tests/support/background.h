// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A command run beside a test, and waits for what it does: a test never
// waits by the clock for something to have happened, but for the thing
// itself (a lock taken, a line said, a file made), with a deadline that
// only a hang reaches.
#ifndef KELDRA_TESTS_SUPPORT_BACKGROUND_H
#define KELDRA_TESTS_SUPPORT_BACKGROUND_H

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>

namespace keldra_test {

// How long a wait goes on before it is taken for a hang: far beyond what
// the slowest machine needs, so that only a fault reaches it.
constexpr int DEADLINE_SECONDS = 120;

// A shell command (sh -c) in a process group of its own, its standard
// input a pipe from the test. Whatever of the group is still running when
// it goes out of scope is killed, and the command reaped.
class Background {
public:
  explicit Background(const std::string &command);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  // The command's process: that of the program it execs into, where the
  // command is "exec PROGRAM ...".
  pid_t pid() const { return pid_; }
  // Closes the command's standard input: a `cat` or `read` there ends.
  void close_input();
  void signal(int signal) const;
  // Its wait status (waitpid), once it has ended; -1 if it did not end
  // within the deadline.
  int wait();

private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits until `ready` holds, looking again every few milliseconds; false
// if it still does not hold after `seconds`.
bool wait_until(const std::function<bool()> &ready,
                int seconds = DEADLINE_SECONDS);

// Whether the process `pid` holds a lock (flock or fcntl), as /proc/locks
// tells it.
bool holds_a_lock(pid_t pid);

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_BACKGROUND_H
