// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a folder holds, and who besides its owner may change it: the names
// in it, listed through a descriptor of its own, what kind of thing a name
// is, and whether others could have put a name there.
#ifndef KELDRA_SAFEFILE_FOLDER_LISTING_H
#define KELDRA_SAFEFILE_FOLDER_LISTING_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "safefile/safe_file_error.h"

namespace safefile {

// The names in the folder open as `folder_fd` ("." and ".." left out),
// read through a descriptor of its own, so that no other reader's place in
// the folder moves. False, with the reason ("can't be listed: ..."), when it
// cannot be listed to the end: a folder that cannot be read is never taken
// for an empty one.
bool folder_entries(int folder_fd, std::vector<std::string> &names,
                    Error &error);

// What kind of thing is at `st`, in words: "a folder", "a FIFO".
std::string kind_of(const struct stat &st);

// A mode as chmod(1) takes it: "0600".
std::string mode_text(mode_t mode);

// Whether users other than the folder's owner (and root) can add or remove
// names in it: group or others may write it.
bool others_can_write(const struct stat &folder);

// Whether anyone but `owner` and root could have put a name in the folder:
// its group or others may write it, or it is another user's. A file of
// `owner`'s found there is then no proof that `owner` meant it to be there:
// srv may rename any of root's files in srv's folder to a name root's tool
// calls its own.
bool others_control_names(const struct stat &folder, uid_t owner);

} // namespace safefile

#endif // KELDRA_SAFEFILE_FOLDER_LISTING_H
