/*
 * Asks a person at /dev/tty, so a question reaches the terminal even when the standard streams are
 * redirected. prompt_secret() writes the prompt, holds an EchoOff while read_line() fills the
 * SecretString, then ends the line; ask_yes() reads the same way with echo left alone. EchoOff and
 * its signal handler share the file-scope settings and descriptor, so one EchoOff at a time may
 * live.
 */
#include "tools/terminal_prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace keldra_keys {

namespace {

// The terminal's settings while echo is off, for a signal to put back.
int echo_off_fd = -1;
struct termios saved_settings;

extern "C" void restore_and_die(int signal) {
  if (echo_off_fd >= 0)
    tcsetattr(echo_off_fd, TCSAFLUSH, &saved_settings);
  // The raised signal stays blocked until this handler returns and then takes its default action.
  std::signal(signal, SIG_DFL);
  raise(signal);
}

class EchoOff {
public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &saved_settings) != 0)
      return;
    struct termios quiet = saved_settings;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    // Set before the handlers go in, and those before echo goes off, so that a signal in between
    // finds settings to put back.
    echo_off_fd = fd;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
      struct sigaction action {};
      action.sa_handler = restore_and_die;
      sigemptyset(&action.sa_mask);
      sigaction(s, &action, &previous_[index(s)]);
    }
    // Typed-ahead input stays: a person, or a program at a pseudo-terminal,
    // may answer before the question.
    tcsetattr(fd, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (echo_off_fd < 0)
      return;
    tcsetattr(echo_off_fd, TCSANOW, &saved_settings);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
      sigaction(s, &previous_[index(s)], nullptr);
    echo_off_fd = -1;
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

private:
  // The slot in previous_: a signal added to the loops needs a case here, or it would overwrite
  // SIGTSTP's slot.
  static int index(int s) {
    switch (s) {
    case SIGINT: return 0;
    case SIGTERM: return 1;
    case SIGHUP: return 2;
    case SIGQUIT: return 3;
    default: return 4;
    }
  }
  struct sigaction previous_[5] = {};
};

// Reads byte by byte, so input after the line stays unread for the next question. A bare Enter
// gives true with an empty `line`; end of input gives false if nothing came before it.
bool read_line(int fd, keyfile::SecretString &line) {
  keyfile::SecureString &out = line.value();
  out.clear();
  for (;;) {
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

void say(int fd, const std::string &text) {
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

} // namespace

bool can_prompt() { return isatty(STDIN_FILENO) == 1; }

bool prompt_secret(const std::string &prompt, keyfile::SecretString &answer,
                   std::string &error) {
  keldra::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    error = "there is no terminal to ask for the file key on";
    return false;
  }
  say(tty.get(), prompt);
  bool got;
  {
    EchoOff quiet(tty.get());
    got = read_line(tty.get(), answer);
  }
  say(tty.get(), "\n");
  if (!got) {
    error = "no file key was typed";
    return false;
  }
  return true;
}

// No terminal or no answer counts as no.
bool ask_yes(const std::string &question) {
  keldra::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid())
    return false;
  say(tty.get(), question + " [y/N] ");
  keyfile::SecretString answer;
  if (!read_line(tty.get(), answer))
    return false;
  const auto &a = answer.value();
  return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
}

} // namespace keldra_keys
