// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a fatal signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) must not
// leave behind: temporary files, overwritten with zeros and removed, and
// then private folders, each emptied the same way and removed. Files go
// before folders, so that a folder is empty when its turn comes. The handler
// makes system calls only, relative to descriptors its registrants hold
// open, and re-raises the signal, so the process still ends by it.
#ifndef KELDRA_KEYFILE_SIGNAL_CLEANUP_H
#define KELDRA_KEYFILE_SIGNAL_CLEANUP_H

#include <csignal>
#include <string>

namespace keyfile {

// Holds every signal that would end the process (all but the faults a
// process makes itself) for as long as it lives: from a change's rename
// until its outcome is recorded, so that an interrupt lands after the
// record, never between. SIGKILL cannot be held; what it leaves, the next
// change recognises.
class EndingSignalsHeld {
public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

private:
  sigset_t old_;
};

// Registers the file `name` in the folder open as `folder_fd`; its slot, or
// -1 when every slot is taken (it is then removed only by its owner's own
// cleanup). Both descriptors must stay open until the slot is forgotten.
int remove_on_signal(int folder_fd, const std::string &name);
// Registers the private folder `name` in the folder open as `parent_fd`.
int remove_folder_on_signal(int parent_fd, const std::string &name);
// Forgets a slot, once its owner has removed the name itself or kept it.
void forget_on_signal(int slot);

} // namespace keyfile

#endif // KELDRA_KEYFILE_SIGNAL_CLEANUP_H
