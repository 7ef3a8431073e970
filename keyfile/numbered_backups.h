// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Numbered backups of a key file, kept beside it as NAME.~N~, after GNU's
// numbered backups (cp --backup=numbered): each is an old version, whole,
// with its owner, group and mode, under a name that never changes while it
// is kept. A new one takes the next number after the highest there is;
// pruning removes the lowest. A retried restore of backup N therefore finds
// the very version it was first asked for.
#ifndef KELDRA_KEYFILE_NUMBERED_BACKUPS_H
#define KELDRA_KEYFILE_NUMBERED_BACKUPS_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "keyfile/path_walk.h"

namespace keyfile {

struct Backup {
  unsigned long number;
  std::string name;    // NAME.~N~
  struct stat st;      // of the name itself, never through a link
  std::string problem; // why it is no backup ("is a symbolic link"), or empty
};

// NAME.~N~
std::string backup_name(const std::string &name, unsigned long number);

// Every NAME.~N~ beside `spot.name`, the newest (highest number) first. An
// entry that is not a regular file of `owner` with no other name (but the
// file's own, while a change is under way) is listed with its problem, and
// is never restored, copied, loaded or pruned.
std::vector<Backup> list_backups(const PathSpot &spot, uid_t owner);

// Keeps the file open as `fd` (the one at `spot.name`, whose status is
// `st`) as a new backup, under the next number: a hard link of the very
// file, or where none can be made a whole copy with its owner, group and
// mode. Its name goes in `made`. False with a message.
bool keep_backup(const PathSpot &spot, int fd, const struct stat &st,
                 std::string &made, std::string &error);

// The same with `bytes` for the backup's content (the old file sealed
// under a new file key, say), with the owner, group and mode of `st`.
bool keep_backup_of(const PathSpot &spot, std::string_view bytes,
                    const struct stat &st, std::string &made,
                    std::string &error);

// Seals every usable backup that is plain under `file_key`, each in its own
// place under its own name, whole or not at all: after a plain key file
// became an encrypted one, no plain copy of it remains. The names sealed go
// in `sealed`. False with a message at the first that failed.
bool seal_plain_backups(const PathSpot &spot, uid_t owner,
                        std::string_view file_key,
                        std::vector<std::string> &sealed, std::string &error);

// Removes the backup `name` that keep_backup made, while it is still that
// file: for a change that was not made after all.
void drop_backup(const PathSpot &spot, const std::string &name,
                 const struct stat &st);

// After a change is in place: removes the oldest backups beyond the newest
// `keep` (none when `keep` is 0 or fewer are kept), but never `spare` (the
// backup a restore came from, which a retry needs); the names removed.
std::vector<std::string> prune_backups(const PathSpot &spot, uid_t owner,
                                       unsigned int keep,
                                       const std::string &spare = "");

} // namespace keyfile

#endif // KELDRA_KEYFILE_NUMBERED_BACKUPS_H
