// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// edit's plain copy of a key file's text: in a file of its own, in a folder
// of its own (0700, "keldra-edit-XXXXXXXX") on a memory-backed filesystem,
// $XDG_RUNTIME_DIR where it is the person's own and private, else
// /dev/shm. Every file in it is overwritten with zeros and removed with the
// folder when the copy goes, when a signal ends the process, and, when the
// process is killed outright, at once by a watcher: a process of its own,
// started before any secret is read, that waits for the edit to end. A
// folder whose run is gone (its lock is free) is removed by the next
// keldra-keys command of any kind.
#ifndef KELDRA_TOOLS_PRIVATE_COPY_H
#define KELDRA_TOOLS_PRIVATE_COPY_H

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "keyfile/secret_string.h"

namespace keldra_keys {

class PrivateCopy {
public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy &) = delete;
  PrivateCopy &operator=(const PrivateCopy &) = delete;

  // Before any secret is read: finds the memory folder, removes what killed
  // runs left there and starts the watcher. False with a message.
  bool prepare(std::string &error);
  // The text in the copy. False with a message.
  bool create(std::string_view text, std::string &error);
  std::string path() const;
  // Files an editor may leave beside the copy (backups, swap files) hold
  // the text too: overwritten and removed.
  void remove_leftovers();
  bool read(keyfile::SecretString &text, std::string &error);

private:
  void start_watcher();
  void tell_watcher(const std::string &name);

  keldra::UniqueFd base_{-1}, folder_{-1}, watcher_pipe_{-1};
  pid_t watcher_ = -1;
  std::string base_path_, folder_name_;
  int folder_slot_ = -1, file_slot_ = -1;
};

// Removes the person's own copies that killed edits left in the memory
// folder this environment's edit would use; each one said.
void remove_abandoned_copies();

} // namespace keldra_keys

#endif // KELDRA_TOOLS_PRIVATE_COPY_H
