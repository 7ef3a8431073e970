// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/filekey/terminal_prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace keldra_keys {

namespace {

// The signals a prompt answers for. The first four end the program, with
// the terminal put back; the last three stop it, with the terminal put back
// while it is stopped and echo turned off again when it goes on, as
// readpassphrase(3) does.
constexpr int ENDING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int STOPPING[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int HANDLED = 7;

int echo_off_fd = -1;
struct termios saved_settings;
volatile sig_atomic_t stop_signal = 0;
struct sigaction previous[HANDLED];

int slot_of(int s) {
  for (int i = 0; i < 4; ++i)
    if (ENDING[i] == s)
      return i;
  for (int i = 0; i < 3; ++i)
    if (STOPPING[i] == s)
      return 4 + i;
  return -1;
}

extern "C" void on_ending(int signal) {
  if (echo_off_fd >= 0)
    tcsetattr(echo_off_fd, TCSAFLUSH, &saved_settings);
  // Whatever else the program had to do on this signal (files to remove)
  // is done next, by the handler it had.
  const int slot = slot_of(signal);
  if (slot >= 0 && previous[slot].sa_handler != SIG_DFL &&
      previous[slot].sa_handler != SIG_IGN) {
    sigaction(signal, &previous[slot], nullptr);
    previous[slot].sa_handler(signal);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

extern "C" void on_stopping(int signal) { stop_signal = signal; }

// The stopping signals are held back while echo is off, but for the waits
// for input (ppoll lets them through): one that comes while the question is
// being written, or between a wait and a read, is taken at the next wait
// and not lost.
class EchoOff {
public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_settings) != 0)
      return;
    echo_off_fd = fd;
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int s : STOPPING)
      sigaddset(&stopping, s);
    pthread_sigmask(SIG_BLOCK, &stopping, &mask_before_);
    // An ending signal the caller ignored (nohup, a job in the background)
    // stays ignored: the prompt is no reason to die of it.
    for (int s : ENDING)
      if (handle(s, on_ending) == SIG_IGN)
        sigaction(s, &previous[slot_of(s)], nullptr);
    for (int s : STOPPING)
      handle(s, on_stopping);
    quiet();
  }
  ~EchoOff() {
    if (echo_off_fd < 0)
      return;
    tcsetattr(echo_off_fd, TCSANOW, &saved_settings);
    echo_off_fd = -1;
    for (int s : ENDING)
      sigaction(s, &previous[slot_of(s)], nullptr);
    for (int s : STOPPING)
      sigaction(s, &previous[slot_of(s)], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

  // Waits until there is input to read, taking the stopping signals the
  // while. False when one came: reading may go on once it is handled.
  bool wait_for_input() {
    if (echo_off_fd < 0)
      return true;
    struct pollfd input = {fd_, POLLIN, 0};
    return ppoll(&input, 1, nullptr, &mask_before_) >= 0 || errno != EINTR;
  }

  // A stop that came puts the terminal back, stops, and on continuing turns
  // echo off again. True when one came.
  bool stopped_and_continued() {
    const int signal = stop_signal;
    if (signal == 0)
      return false;
    stop_signal = 0;
    tcsetattr(fd_, TCSAFLUSH, &saved_settings);
    struct sigaction ours {};
    sigaction(signal, &previous[slot_of(signal)], &ours);
    if (previous[slot_of(signal)].sa_handler == SIG_IGN)
      std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    kill(getpid(), signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr); // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    sigaction(signal, &ours, nullptr);
    quiet();
    return true;
  }

private:
  using Handler = void (*)(int);
  // Sets `handler` for `s`; the handler it had.
  static Handler handle(int s, Handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a stop must interrupt the read.
    sigaction(s, &action, &previous[slot_of(s)]);
    return previous[slot_of(s)].sa_handler;
  }
  void quiet() {
    struct termios settings = saved_settings;
    settings.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    // Typed-ahead input stays: a person, or a program at a pseudo-terminal,
    // may answer before the question.
    tcsetattr(fd_, TCSANOW, &settings);
  }
  int fd_;
  sigset_t mask_before_;
};

// One line, its end dropped; false at the end of input before any byte.
bool read_line(int fd, keldra::SecretString &line, EchoOff *echo_off) {
  keldra::SecureString &out = line.value();
  out.clear();
  for (;;) {
    if (echo_off != nullptr &&
        (echo_off->stopped_and_continued() || !echo_off->wait_for_input()))
      continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return !out.empty();
    if (c == '\n' || c == '\r')
      return true;
    out += c;
    c = 0;
  }
}

void say_to(int fd, const std::string &text) {
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

} // namespace

bool can_prompt() { return isatty(STDIN_FILENO) == 1; }

bool prompt_secret(const std::string &prompt, keldra::SecretString &answer,
                   std::string &error) {
  keldra::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    error = "there is no terminal to ask for the file key on";
    return false;
  }
  bool got;
  {
    // Echo goes off before the question is shown: whatever is typed as
    // soon as it appears must not be shown.
    EchoOff quiet(tty.get());
    say_to(tty.get(), prompt);
    got = read_line(tty.get(), answer, &quiet);
  }
  say_to(tty.get(), "\n");
  if (!got) {
    error = "no file key was typed; nothing was done";
    return false;
  }
  return true;
}

bool ask_yes(const std::string &question) {
  keldra::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid())
    return false;
  say_to(tty.get(), question + " [y/N] ");
  keldra::SecretString answer;
  // The end of input is no answer, and so a no.
  if (!read_line(tty.get(), answer, nullptr))
    return false;
  const auto &a = answer.value();
  return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
}

} // namespace keldra_keys
