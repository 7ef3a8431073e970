// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// One writer at a time in a folder: an exclusive flock(2) of the folder's
// lock file, ".keldra-keys.lock", held from before a file is read until the
// change is recorded. Only those who may change files in the folder can
// open the lock file (it is the folder owner's, mode 0600, or 0660 or 0666
// where the folder's group or everybody may write it; root may always open
// it), so a user who can merely read the folder cannot hold every change
// there up. A lock file that is there already is only ever opened to be
// locked: never written, and its owner and mode never changed, since
// whoever can change names in the folder may have put any file there.
//
// Where a key file lives the file stays, empty, for every writer there to
// find; in a folder that the tool only makes one new file in (a rekey's new
// file key), one this run made goes again with the lock, even where another
// writer took it meanwhile: the next writer there makes it anew. The lock
// itself goes with the process, however it ends.
#ifndef KELDRA_SAFEFILE_FOLDER_LOCK_H
#define KELDRA_SAFEFILE_FOLDER_LOCK_H

#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "safefile/notice_callback.h"
#include "safefile/path_walk.h"
#include "safefile/safe_file_error.h"

namespace safefile {

constexpr char LOCK_FILE_NAME[] = ".keldra-keys.lock";
// How long a writer waits for another one's lock, on the monotonic clock.
constexpr unsigned int LOCK_WAIT_SECONDS = 30;

// Whether the lock file stays when the lock goes.
enum class LockFile { kept, removed };

class FolderLock {
public:
  // Takes the lock of the folder that `spot` is in, waiting up to
  // LOCK_WAIT_SECONDS for another writer (a notice says who holds it).
  // False with a message that names the folder and, where it can be told,
  // the process that holds the lock.
  bool take(const PathSpot &spot, const Notice &notice, Error &error,
            LockFile file = LockFile::kept);
  bool held() const { return held_ != nullptr; }

  struct Held;

private:
  // Shared by every FolderLock of this process for the same folder: a
  // second change in a folder this process holds already (a rekey's new
  // file key beside its key file) goes on under the lock it has.
  std::shared_ptr<Held> held_;
};

// Whether the lock of the folder of `a` is taken before that of `b`, when a
// command needs both: in one order for every command, so that two of them
// that each need the other's folder never wait for each other.
bool locks_first(const PathSpot &a, const PathSpot &b);

} // namespace safefile

#endif // KELDRA_SAFEFILE_FOLDER_LOCK_H
