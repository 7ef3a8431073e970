// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Reaching a file by a path that other users may control, as a tool run by
// root must. The path is walked one name at a time from a folder descriptor;
// a symbolic link is followed only where the kernel's protected_symlinks
// rule allows it and where it makes no unsafe transition: from a folder or
// link that a user other than root owns, only to what that same user owns.
// A link that srv plants in its own folder can then lead root nowhere but to
// srv's own files.
//
// What the walk finds is a folder descriptor and one name in it, for
// openat() and its kin: nothing is looked up by the whole path again, so no
// name along the way can be swapped between a check and a use.
#ifndef KELDRA_KEYFILE_PATH_WALK_H
#define KELDRA_KEYFILE_PATH_WALK_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace keyfile {

struct PathSpot {
  keldra::UniqueFd folder{-1}; // read-only where the folder can be read
  struct stat folder_stat {};
  std::string name;        // one name in the folder, no slash
  std::string folder_path; // the folder's absolute path, as walked
  std::string given;       // the path as the person gave it

  // The whole path as walked, for records: folder_path/name.
  std::string full() const;
};

// Whether a symbolic link in the last place of the path is followed (the
// operator's own link to a key file) or is itself what the path names.
enum class LastLink { follow, keep };

// Walks `path` (relative paths from the working folder) to the folder that
// holds its last name. The last name need not exist. False, with a message
// that names the path, for a link that is unsafe to follow, a loop, a name
// on the way that is no folder, or one that cannot be reached; `missing`,
// where given, says whether a folder on the way is not there.
bool locate(const std::string &path, LastLink last_link, PathSpot &spot,
            std::string &error, bool *missing = nullptr);

// The file at `spot`, opened with `flags` (O_RDONLY or O_WRONLY; O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC are added) and looked at: false with a message for
// nothing there (`missing` true then), a link, or anything but a regular
// file, unless `fifo_ok` lets a FIFO through, which is then opened again to
// block as a FIFO's reader should.
bool open_in_spot(const PathSpot &spot, int flags, bool fifo_ok,
                  keldra::UniqueFd &fd, struct stat &st, std::string &error,
                  bool *missing = nullptr);

// The spot of another name in the same folder as `spot`.
PathSpot beside(const PathSpot &spot, const std::string &name);

// The names in the folder open as `folder_fd` ("." and ".." left out),
// read through a descriptor of its own, so that no other reader's place in
// the folder moves. False, with the reason, when it cannot be listed to the
// end: a folder that cannot be read is never taken for an empty one.
bool folder_entries(int folder_fd, std::vector<std::string> &names,
                    std::string &error);

// What kind of thing is at `st`, in words: "a folder", "a FIFO".
std::string kind_of(const struct stat &st);

// Whether users other than the folder's owner (and root) can add or remove
// names in it: group or others may write it.
bool others_can_write(const struct stat &folder);

// Whether anyone but `owner` and root could have put a name in the folder:
// its group or others may write it, or it is another user's. A file of
// `owner`'s found there is then no proof that `owner` meant it to be there:
// srv may rename any of root's files in srv's folder to a name root's tool
// calls its own.
bool others_control_names(const struct stat &folder, uid_t owner);

} // namespace keyfile

#endif // KELDRA_KEYFILE_PATH_WALK_H
