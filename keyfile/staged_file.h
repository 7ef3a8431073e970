// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A file's new bytes, staged beside it and put in its place by one rename:
//
//   keyfile::StagedFile staged;
//   staged.create(spot, error);          // a file with no name yet, 0600
//   staged.give(uid, gid, mode, error);  // by descriptor, never by name
//   staged.write_all(bytes, error);      // whole, and synced
//   ... check staged.descriptor_path() ...
//   staged.commit(replace, error);       // one rename into NAME
//   staged.sync_folder(error);           // the rename on disk, or an error
//
// The file is made with no name at all (O_TMPFILE), so that no name
// another user planted is ever written and a process killed before the
// commit leaves nothing; it is linked in place whole. Where a filesystem
// cannot do that, and for the two system calls of a replacing commit, it
// has a name of its own, ".NAME.keldra-tmp-XXXXXX", created exclusively and
// never through a link. Until commit() the file is overwritten with zeros
// and removed when the StagedFile goes, or when a fatal signal ends the
// process; a named one that a killed process left is found by the next
// writer in the folder (remove_stale_files), which holds the folder's lock
// and so knows that no writer is alive to own it; it removes only one that
// nobody but its owner could have put there.
#ifndef KELDRA_KEYFILE_STAGED_FILE_H
#define KELDRA_KEYFILE_STAGED_FILE_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "keyfile/path_walk.h"

namespace keyfile {

class StagedFile {
public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  // Creates the staged file for `spot.name` in the folder of `spot`.
  bool create(const PathSpot &spot, std::string &error);
  // Gives it an owner, a group and a mode.
  bool give(uid_t uid, gid_t gid, mode_t mode, std::string &error);
  // Writes `bytes` at its start, whole, and syncs them.
  bool write_all(std::string_view bytes, std::string &error);

  int fd() const { return fd_.get(); }
  // A path by which another reader (keldra.so) opens this very file.
  std::string descriptor_path() const;
  // What the file is now: its owner and mode as they were really set.
  struct stat status() const;

  // Renames it to the target's name: over what is there when `replace`,
  // else only where no name is, in one step that no other program can come
  // between. False with a message, the staged file kept for discard().
  bool commit(bool replace, std::string &error);
  // Syncs the folder, so that the rename is on disk; false with a message
  // that says the file is in place but not known to be kept.
  bool sync_folder(std::string &error);
  bool committed() const { return committed_; }
  // After a commit that failed: whether a name was at the target already.
  bool name_taken() const { return taken_; }

  // Zeros and removes the staged file, if it was not committed.
  void discard();

private:
  bool open_named(std::string &error);
  bool link_to(const std::string &name);

  keldra::UniqueFd folder_{-1}, fd_{-1};
  std::string temp_name_, target_name_, shown_folder_;
  int signal_slot_ = -1;
  bool committed_ = false;
  bool taken_ = false;
};

// The mark in every staged file's name.
constexpr char STAGED_MARK[] = ".keldra-tmp-";

// Under the folder's lock: zeros and removes every staged file a killed
// keldra-keys left in the folder of `spot`, one line for each in `said`. A
// name of the pattern that is no regular file of one name, or that someone
// other than its owner could have put there (root's file in srv's folder,
// any file in a folder others can write), is left as it is, and said.
// False with the reason when the folder cannot be listed.
bool remove_stale_files(const PathSpot &spot, std::vector<std::string> &said,
                        std::string &error);

} // namespace keyfile

#endif // KELDRA_KEYFILE_STAGED_FILE_H
