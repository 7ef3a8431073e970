#include "keyfile/signal_cleanup.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace keyfile {

namespace {

constexpr int SLOTS = 4;

struct Slot {
  volatile sig_atomic_t used;
  bool folder;
  char path[PATH_MAX];
};
Slot slots[SLOTS];

void zero_and_unlink(const char *path) {
  static const char zeros[4096] = {};
  const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    for (off_t done = 0; done < size;) {
      const ssize_t n =
          write(fd, zeros,
                static_cast<size_t>(size - done) < sizeof zeros
                    ? static_cast<size_t>(size - done)
                    : sizeof zeros);
      if (n <= 0)
        break;
      done += n;
    }
    close(fd);
  }
  unlink(path);
}

extern "C" void clean_up_and_die(int signal) {
  for (int pass = 0; pass < 2; ++pass)
    for (int i = SLOTS - 1; i >= 0; --i) {
      if (!slots[i].used || slots[i].folder != (pass == 1))
        continue;
      if (slots[i].folder)
        rmdir(slots[i].path);
      else
        zero_and_unlink(slots[i].path);
    }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void install_once() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = clean_up_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

} // namespace

int remove_on_signal(const std::string &path, bool folder) {
  install_once();
  if (path.size() >= PATH_MAX)
    return -1;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].used)
      continue;
    memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].folder = folder;
    slots[i].used = 1;
    return i;
  }
  return -1;
}

void forget_on_signal(int slot) {
  if (slot >= 0 && slot < SLOTS)
    slots[slot].used = 0;
}

} // namespace keyfile
