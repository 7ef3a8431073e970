// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/numbered_backups.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/secret_string.h"
#include "safefile/folder_listing.h"
#include "safefile/owners.h"
#include "safefile/staged_file.h"
#include "safefile/whole_file.h"

namespace safefile {

namespace {

// The N of "NAME.~N~", or 0 for any other name.
unsigned long number_of(const std::string &entry, const std::string &name) {
  const std::string head = name + ".~";
  if (entry.size() <= head.size() + 1 || entry.compare(0, head.size(), head) != 0 ||
      entry.back() != '~')
    return 0;
  const std::string digits =
      entry.substr(head.size(), entry.size() - head.size() - 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoul(digits);
}

std::string folder_of(const PathSpot &spot) {
  return spot.folder_path.empty() ? "/" : spot.folder_path;
}

bool scan(const PathSpot &spot, std::vector<Backup> &found,
          Error &error) {
  std::vector<std::string> names;
  if (!folder_entries(spot.folder.get(), names, error))
    return error.fail("the folder '" + folder_of(spot) + "' " +
                      error.message);
  for (const std::string &entry : names) {
    const unsigned long n = number_of(entry, spot.name);
    if (n == 0)
      continue;
    Backup b{n, entry, {}, "", false};
    if (fstatat(spot.folder.get(), entry.c_str(), &b.st,
                AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    found.push_back(b);
  }
  std::sort(found.begin(), found.end(),
            [](const Backup &a, const Backup &b) { return a.number > b.number; });
  return true;
}

// Whether a backup put in place takes the place of what is at its name.
enum class AtName { only_where_none, replaced };

// `bytes` staged and put at `name`, with the owner, group and mode of `st`:
// over what is there when `replaced` (a backup sealed in its own place, with
// the folder synced before anything relies on the new name), else only
// where no name is (the fault `name_taken` where one was). What was put
// there in `made`; `committed` says whether the name holds it, even where
// the sync that follows failed.
bool put_backup(const PathSpot &spot, const std::string &name,
                std::string_view bytes, const struct stat &st, AtName at_name,
                struct stat &made, bool &committed, Error &error) {
  const PathSpot at = beside(spot, name);
  StagedFile copy;
  Error why;
  committed = false;
  if (!copy.create(at, why) ||
      !copy.give(st.st_uid, st.st_gid, st.st_mode, why) ||
      !copy.write_all(bytes, why) ||
      !copy.commit(at_name == AtName::replaced, why))
    return error.fail(why.fault,
                      "can't keep the backup '" + at.given + "': " +
                          why.message);
  committed = true;
  made = copy.status();
  if (at_name == AtName::replaced && !copy.sync_folder(why))
    return error.fail("can't keep the backup '" + at.given + "': " +
                      why.message);
  return true;
}

// The next free number past the highest regular file among the names that
// no stranger made (the key file's owner's, root's, the person's or the
// folder owner's), passing over names others made: those never stop a
// change, and the newest backup stays the highest.
bool next_free(const PathSpot &spot, const std::vector<Backup> &backups,
               uid_t owner, unsigned long &next, Error &error) {
  for (const Backup &b : backups) {
    const uid_t by = b.st.st_uid;
    if (S_ISREG(b.st.st_mode) && b.number >= next &&
        (by == owner || by == 0 || by == geteuid() ||
         by == spot.folder_stat.st_uid))
      next = b.number + 1;
  }
  for (;; ++next) {
    if (next > MAX_BACKUP_NUMBER)
      return error.fail(
          "can't keep a backup of '" + spot.given + "': '" +
          beside(spot, backup_name(spot.name, MAX_BACKUP_NUMBER)).given +
          "' has the highest number keldra-keys reads, and no backup can "
          "follow it; give the backups lower numbers (mv), or remove old "
          "ones");
    const bool taken = std::any_of(
        backups.begin(), backups.end(),
        [&](const Backup &b) { return b.number == next; });
    if (!taken)
      return true;
  }
}

// Puts a backup at the next free number, a link of `fd` or a copy of
// `bytes` (read from `fd` when empty and there is no link), and passes over
// a name that someone takes meanwhile.
bool put_at_next(const PathSpot &spot, int fd, std::string_view bytes,
                 bool as_copy, const struct stat &st,
                 std::vector<Backup> &backups, KeptBackup &kept,
                 Error &error) {
  unsigned long next = 1;
  keldra::SecretString read; // the file's bytes, once a copy needs them
  for (int attempt = 0; attempt < 100; ++attempt, ++next) {
    if (!next_free(spot, backups, st.st_uid, next, error))
      return false;
    const std::string name = backup_name(spot.name, next);
    if (!as_copy) {
      // The very file, by its descriptor: what is at the name now may no
      // longer be what was read.
      bool linked =
          linkat(fd, "", spot.folder.get(), name.c_str(), AT_EMPTY_PATH) == 0;
      if (!linked && errno != EEXIST) {
        const std::string self = descriptor_path(fd);
        linked = linkat(AT_FDCWD, self.c_str(), spot.folder.get(),
                        name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }
      if (linked) {
        kept.name = name;
        kept.st = st; // the very inode
        kept.made = true;
        return true;
      }
      if (errno == EEXIST) {
        backups.push_back(Backup{next, name, {}, "taken", false});
        continue;
      }
      // A filesystem, or a user, that may not make a hard link: a copy,
      // staged and put in place as any other file.
      as_copy = true;
    }
    Error why;
    if (bytes.empty()) {
      if (lseek(fd, 0, SEEK_SET) != 0 ||
          !read_whole_fd(fd, "'" + spot.given + "'", read, why))
        return error.fail("can't keep a backup of '" + spot.given + "': " +
                          why.message);
      bytes = read.view();
    }
    bool committed = false;
    if (put_backup(spot, name, bytes, st, AtName::only_where_none, kept.st,
                   committed, error)) {
      kept.name = name;
      kept.made = true;
      return true;
    }
    if (error.fault != Fault::name_taken)
      return false;
    backups.push_back(Backup{next, name, {}, "taken", false});
  }
  return error.fail("can't keep a backup of '" + spot.given + "': every name "
                    "tried was taken meanwhile");
}

std::string planted_problem(const PathSpot &spot, uid_t owner) {
  if (others_can_write(spot.folder_stat))
    return "is in a folder that others can write, where anyone could have "
           "put it";
  return "is " + user_name(owner) + "'s, in a folder of " +
         user_name(spot.folder_stat.st_uid) +
         ", who could have put any file of " + user_name(owner) +
         "'s at this name";
}

} // namespace

std::string backup_name(const std::string &name, unsigned long number) {
  return name + ".~" + std::to_string(number) + "~";
}

bool list_backups(const PathSpot &spot, uid_t owner,
                  std::vector<Backup> &backups, Error &error) {
  backups.clear();
  if (!scan(spot, backups, error))
    return false;
  // A backup that is still the file itself (its link was made, the change
  // not yet) has the file's name for its other one: no stranger's file.
  struct stat target {};
  const bool have_target = fstatat(spot.folder.get(), spot.name.c_str(),
                                   &target, AT_SYMLINK_NOFOLLOW) == 0;
  for (Backup &b : backups) {
    b.is_target = have_target && b.st.st_ino == target.st_ino &&
                  b.st.st_dev == target.st_dev;
    if (!S_ISREG(b.st.st_mode))
      b.problem = "is " + kind_of(b.st);
    else if (b.st.st_uid != owner)
      b.problem = "belongs to " + user_name(b.st.st_uid) + ", not to " +
                  user_name(owner) + " who owns the key file";
    else if (others_control_names(spot.folder_stat, b.st.st_uid))
      b.problem = planted_problem(spot, b.st.st_uid);
    else if (b.st.st_nlink != 1 && !(b.is_target && b.st.st_nlink == 2))
      b.problem = "has other names besides this one";
  }
  return true;
}

unsigned long next_backup_number(const PathSpot &spot,
                                 const std::vector<Backup> &backups,
                                 uid_t owner) {
  unsigned long next = 1;
  Error error;
  return next_free(spot, backups, owner, next, error) ? next : 0;
}

bool keep_backup(const PathSpot &spot, int fd, const struct stat &st,
                 KeptBackup &kept, Error &error) {
  kept = KeptBackup();
  std::vector<Backup> backups;
  if (!list_backups(spot, st.st_uid, backups, error))
    return error.fail("can't keep a backup of '" + spot.given + "': " +
                      error.message);
  for (const Backup &b : backups)
    if (b.is_target && b.problem.empty() && st.st_nlink == 2 &&
        b.st.st_ino == st.st_ino && b.st.st_dev == st.st_dev) {
      kept.name = b.name;
      kept.st = b.st;
      return true;
    }
  // A file with other names would give its backup other names too, and no
  // backup has them: a copy.
  return put_at_next(spot, fd, {}, st.st_nlink > 1, st, backups, kept, error);
}

bool keep_backup_of(const PathSpot &spot, std::string_view bytes,
                    const struct stat &st, KeptBackup &kept,
                    Error &error) {
  kept = KeptBackup();
  std::vector<Backup> backups;
  if (!list_backups(spot, st.st_uid, backups, error))
    return error.fail("can't keep a backup of '" + spot.given + "': " +
                      error.message);
  return put_at_next(spot, -1, bytes, true, st, backups, kept, error);
}

bool replace_backup(const PathSpot &spot, const std::string &name,
                    std::string_view bytes, const struct stat &st,
                    bool &replaced, Error &error) {
  struct stat made {};
  return put_backup(spot, name, bytes, st, AtName::replaced, made, replaced,
                    error);
}

void drop_backup(const PathSpot &spot, const KeptBackup &kept) {
  struct stat now {};
  if (kept.made && !kept.name.empty() &&
      fstatat(spot.folder.get(), kept.name.c_str(), &now,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_ino == kept.st.st_ino && now.st_dev == kept.st.st_dev)
    unlinkat(spot.folder.get(), kept.name.c_str(), 0);
}

bool prune_backups(const PathSpot &spot, uid_t owner, unsigned int keep,
                   std::vector<std::string> &removed, Error &error,
                   const std::string &spare) {
  removed.clear();
  if (keep == 0)
    return true;
  std::vector<Backup> backups;
  if (!list_backups(spot, owner, backups, error))
    return false;
  unsigned int kept = 0;
  for (const Backup &b : backups) {
    if (!b.problem.empty() || b.name == spare)
      continue;
    if (++kept <= keep)
      continue;
    if (unlinkat(spot.folder.get(), b.name.c_str(), 0) == 0)
      removed.push_back(b.name);
  }
  return true;
}

} // namespace safefile
