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
                  std::vector<Backup> &backups, std::string &error);

// Keeps the file open as `fd` (the one at `spot.name`, whose status is
// `st`) as a backup under the next number past the highest usable one,
// passing over names that others took: a hard link of the very file, or,
// where none can be made or the file has other names, a whole copy with
// its owner, group and mode. A backup that is the file's own inode already
// (an interrupted change kept it) is that backup: an inode never gets a
// second backup name. False with a message.
bool keep_backup(const PathSpot &spot, int fd, const struct stat &st,
                 KeptBackup &kept, std::string &error);

// The same with `bytes` for the backup's content (the old file sealed
// under a new file key, say), with the owner, group and mode of `st`.
bool keep_backup_of(const PathSpot &spot, std::string_view bytes,
                    const struct stat &st, KeptBackup &kept,
                    std::string &error);

// Seals every usable backup that is plain under `file_key`, each in its own
// place under its own name, whole or not at all: after a plain key file
// became an encrypted one, no plain copy of it remains. The names sealed go
// in `sealed`. False with a message at the first that failed.
bool seal_plain_backups(const PathSpot &spot, uid_t owner,
                        std::string_view file_key,
                        std::vector<std::string> &sealed, std::string &error);

// Removes the backup that keep_backup made, by its identity: for a change
// that was not made after all. One it did not make stays.
void drop_backup(const PathSpot &spot, const KeptBackup &kept);

// After a change is in place: removes the oldest usable backups beyond the
// newest `keep` (none when `keep` is 0 or fewer are kept), but never
// `spare` (the backup a restore came from, which a retry needs), their
// names in `removed`. False with the reason when the folder cannot be
// listed.
bool prune_backups(const PathSpot &spot, uid_t owner, unsigned int keep,
                   std::vector<std::string> &removed, std::string &error,
                   const std::string &spare = "");

} // namespace keyfile

#endif // KELDRA_KEYFILE_NUMBERED_BACKUPS_H
