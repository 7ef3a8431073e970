// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Numbered backups of a key file, kept beside it as NAME.~N~, after GNU's
// numbered backups (cp --backup=numbered): each is an old version, whole,
// with its owner, group and mode, under a name that never changes while it
// is kept. A new one takes the next number after the highest there is;
// pruning removes the lowest. A retried restore of backup N therefore finds
// the very version it was first asked for.
#ifndef KELDRA_SAFEFILE_NUMBERED_BACKUPS_H
#define KELDRA_SAFEFILE_NUMBERED_BACKUPS_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "safefile/path_walk.h"
#include "safefile/safe_file_error.h"

namespace safefile {

// The highest N the tool reads in NAME.~N~: nine digits. At it, no backup
// can follow, and a change that would keep one is refused.
constexpr unsigned long MAX_BACKUP_NUMBER = 999999999;

struct Backup {
  unsigned long number;
  std::string name;    // NAME.~N~
  struct stat st;      // of the name itself, never through a link
  std::string problem; // why it is no backup ("is a symbolic link"), or empty
  // It is the key file itself, under a second name: a change that was
  // interrupted between keeping it and putting the new file in place.
  bool is_target = false;
};

// The backup a change keeps: made by it, or the one an interrupted change
// had made already of the very same file.
struct KeptBackup {
  std::string name; // empty for none
  struct stat st {}; // what was put at the name
  bool made = false; // by this run, and so dropped if the change fails
};

// NAME.~N~
std::string backup_name(const std::string &name, unsigned long number);

// Every NAME.~N~ beside `spot.name`, the newest (highest number) first, in
// `backups`. An entry is usable only when it is a regular file of `owner`
// with no other name (but the key file's own, after an interrupted change),
// in a folder where nobody but `owner` and root could have put it; any
// other is listed with its problem, and is never restored, copied, loaded
// or pruned. False with the reason when the folder cannot be listed.
bool list_backups(const PathSpot &spot, uid_t owner,
                  std::vector<Backup> &backups, Error &error);

// The number the next backup of a file of `owner` takes, as keep_backup
// chooses it from `backups` (list_backups): past the highest regular file
// that no stranger made, and free. 0 where none can follow.
unsigned long next_backup_number(const PathSpot &spot,
                                 const std::vector<Backup> &backups,
                                 uid_t owner);

// Keeps the file open as `fd` (the one at `spot.name`, whose status is
// `st`) as a backup under the next number past the highest usable one,
// passing over names that others took: a hard link of the very file, or,
// where none can be made or the file has other names, a whole copy with
// its owner, group and mode. A backup that is the file's own inode already
// (an interrupted change kept it) is that backup: an inode never gets a
// second backup name. False with a message.
bool keep_backup(const PathSpot &spot, int fd, const struct stat &st,
                 KeptBackup &kept, Error &error);

// The same with `bytes` for the backup's content (the old file sealed
// under a new file key, say), with the owner, group and mode of `st`.
bool keep_backup_of(const PathSpot &spot, std::string_view bytes,
                    const struct stat &st, KeptBackup &kept,
                    Error &error);

// Puts `bytes` in the place of the backup `name`, with the owner, group and
// mode of `st`, whole or not at all, and syncs the folder before anything
// relies on it. `replaced` says whether the name holds the new bytes, even
// where the sync that follows failed. False with a message.
bool replace_backup(const PathSpot &spot, const std::string &name,
                    std::string_view bytes, const struct stat &st,
                    bool &replaced, Error &error);

// Removes the backup that keep_backup made, by its identity: for a change
// that was not made after all. One it did not make stays.
void drop_backup(const PathSpot &spot, const KeptBackup &kept);

// After a change is in place: removes the oldest usable backups beyond the
// newest `keep` (none when `keep` is 0 or fewer are kept), but never
// `spare` (the backup a restore came from, which a retry needs), their
// names in `removed`. False with the reason when the folder cannot be
// listed.
bool prune_backups(const PathSpot &spot, uid_t owner, unsigned int keep,
                   std::vector<std::string> &removed, Error &error,
                   const std::string &spare = "");

} // namespace safefile

#endif // KELDRA_SAFEFILE_NUMBERED_BACKUPS_H
