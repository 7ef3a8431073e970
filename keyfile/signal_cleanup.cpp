// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/signal_cleanup.h"

#include <climits>
#include <csignal>
#include <cstring>

#include "keyfile/file_wipe.h"

namespace keyfile {

namespace {

// Keeps a fixed table of names to wipe when a fatal signal arrives. Registering fills a free slot
// and installs the handler on first use; the handler walks the table and then lets the signal end
// the process. The table needs no allocation, so the handler can read it at whatever point the
// program was interrupted.
constexpr int SLOTS = 8;

struct Slot {
  volatile sig_atomic_t used;
  bool folder;
  int parent_fd;
  char name[NAME_MAX + 1];
};
Slot slots[SLOTS];

extern "C" void clean_up_and_die(int signal) {
  // Pass 0 takes files and pass 1 folders, newest slot number first: with a folder in slot 0 and
  // files in 1 and 2, the order is 2, 1, 0.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = SLOTS - 1; i >= 0; --i) {
      if (!slots[i].used || slots[i].folder != (pass == 1))
        continue;
      if (slots[i].folder)
        wipe_folder(slots[i].parent_fd, slots[i].name);
      else
        wipe_and_remove(slots[i].parent_fd, slots[i].name);
      slots[i].used = 0;
    }
  std::signal(signal, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and ends the
  // process by default action when the handler returns.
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

int take_slot(int parent_fd, const std::string &name, bool folder) {
  install_once();
  if (name.size() > NAME_MAX)
    return -1;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].used)
      continue;
    memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].parent_fd = parent_fd;
    slots[i].folder = folder;
    // Set last, so that the handler never acts on a half-filled slot.
    slots[i].used = 1;
    return i;
  }
  return -1;
}

} // namespace

int remove_on_signal(int folder_fd, const std::string &name) {
  return take_slot(folder_fd, name, false);
}

int remove_folder_on_signal(int parent_fd, const std::string &name) {
  return take_slot(parent_fd, name, true);
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t held;
  sigfillset(&held);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&held, fault);
  // The former mask is kept, so that a nested holder gives back the outer one's mask, not an empty
  // one.
  sigprocmask(SIG_BLOCK, &held, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void forget_on_signal(int slot) {
  // The range check lets callers pass the -1 of a failed or absent registration.
  if (slot >= 0 && slot < SLOTS)
    slots[slot].used = 0;
}

} // namespace keyfile
