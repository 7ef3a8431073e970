// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/numbered_backups.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "keyfile/container.h"
#include "keyfile/file_wipe.h"
#include "keyfile/owners.h"
#include "keyfile/secret_string.h"
#include "keyfile/staged_file.h"
#include "keyfile/whole_file.h"

namespace keyfile {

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

std::vector<Backup> scan(const PathSpot &spot) {
  std::vector<Backup> found;
  for (const std::string &entry : folder_entries(spot.folder.get())) {
    const unsigned long n = number_of(entry, spot.name);
    if (n == 0)
      continue;
    Backup b{n, entry, {}, ""};
    if (fstatat(spot.folder.get(), entry.c_str(), &b.st,
                AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    found.push_back(b);
  }
  std::sort(found.begin(), found.end(),
            [](const Backup &a, const Backup &b) { return a.number > b.number; });
  return found;
}

// `bytes` staged and put at `name`, with the owner, group and mode of `st`:
// over what is there when `replace` (a backup sealed in its own place),
// else only where no name is.
bool put_backup(const PathSpot &spot, const std::string &name,
                std::string_view bytes, const struct stat &st, bool replace,
                std::string &error) {
  const PathSpot at = beside(spot, name);
  StagedFile copy;
  std::string why;
  if (!copy.create(at, why) ||
      !copy.give(st.st_uid, st.st_gid, st.st_mode, why) ||
      !copy.write_all(bytes, why) || !copy.commit(replace, why)) {
    error = "can't keep the backup '" + at.given + "': " + why;
    return false;
  }
  return true;
}

} // namespace

std::string backup_name(const std::string &name, unsigned long number) {
  return name + ".~" + std::to_string(number) + "~";
}

std::vector<Backup> list_backups(const PathSpot &spot, uid_t owner) {
  std::vector<Backup> backups = scan(spot);
  // A backup that is still the file itself (its link was made, the change
  // not yet) has the file's name for its other one: no stranger's file.
  struct stat target {};
  const bool have_target = fstatat(spot.folder.get(), spot.name.c_str(),
                                   &target, AT_SYMLINK_NOFOLLOW) == 0;
  for (Backup &b : backups) {
    const bool is_target = have_target && b.st.st_ino == target.st_ino &&
                           b.st.st_dev == target.st_dev;
    if (!S_ISREG(b.st.st_mode))
      b.problem = "is " + kind_of(b.st);
    else if (b.st.st_uid != owner)
      b.problem = "belongs to " + user_name(b.st.st_uid) + ", not to " +
                  user_name(owner) + " who owns the key file";
    else if (b.st.st_nlink != 1 && !is_target)
      b.problem = "has other names besides this one";
  }
  return backups;
}

bool keep_backup(const PathSpot &spot, int fd, const struct stat &st,
                 std::string &made, std::string &error) {
  const std::vector<Backup> existing = scan(spot);
  const unsigned long next = existing.empty() ? 1 : existing.front().number + 1;
  made = backup_name(spot.name, next);
  const std::string shown = spot.folder_path + "/" + made;
  // The very file, by its descriptor: what is at the name now may no longer
  // be what was read.
  if (linkat(fd, "", spot.folder.get(), made.c_str(), AT_EMPTY_PATH) == 0)
    return true;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (errno != EEXIST &&
      linkat(AT_FDCWD, self.c_str(), spot.folder.get(), made.c_str(),
             AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno == EEXIST) {
    error = "can't keep the backup '" + shown + "': the name was taken meanwhile";
    return false;
  }
  // A filesystem, or a user, that may not make a hard link: a copy, staged
  // and put in place as any other file.
  SecretString bytes;
  std::string why;
  if (lseek(fd, 0, SEEK_SET) != 0 ||
      !read_whole_fd(fd, spot.given, bytes, why)) {
    error = "can't keep the backup '" + shown + "': " + why;
    return false;
  }
  return put_backup(spot, made, bytes.view(), st, false, error);
}

bool keep_backup_of(const PathSpot &spot, std::string_view bytes,
                    const struct stat &st, std::string &made,
                    std::string &error) {
  const std::vector<Backup> existing = scan(spot);
  made = backup_name(spot.name,
                     existing.empty() ? 1 : existing.front().number + 1);
  return put_backup(spot, made, bytes, st, false, error);
}

bool seal_plain_backups(const PathSpot &spot, uid_t owner,
                        std::string_view file_key,
                        std::vector<std::string> &sealed, std::string &error) {
  for (const Backup &b : list_backups(spot, owner)) {
    if (!b.problem.empty())
      continue;
    PathSpot at = beside(spot, b.name);
    keldra::UniqueFd fd(-1);
    struct stat st {};
    SecretString bytes;
    if (!open_in_spot(at, O_RDWR, false, fd, st, error) ||
        !read_whole_fd(fd.get(), at.given, bytes, error))
      return false;
    if (is_container(bytes.view()))
      continue;
    std::string sealed_bytes;
    if (!seal_container_fresh(bytes.view(), file_key, sealed_bytes)) {
      error = "the random source failed";
      return false;
    }
    if (!put_backup(spot, b.name, sealed_bytes, st, true, error))
      return false;
    sealed.push_back(b.name);
    // The plain version, now without a name, is overwritten too, unless
    // some other name still holds it.
    struct stat now {};
    if (fstat(fd.get(), &now) == 0 && now.st_nlink == 0)
      zero_through(fd.get());
  }
  return true;
}

void drop_backup(const PathSpot &spot, const std::string &name,
                 const struct stat &st) {
  struct stat now {};
  if (fstatat(spot.folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      S_ISREG(now.st_mode) && now.st_size == st.st_size &&
      now.st_uid == st.st_uid &&
      (now.st_ino == st.st_ino || now.st_nlink == 1))
    unlinkat(spot.folder.get(), name.c_str(), 0);
}

std::vector<std::string> prune_backups(const PathSpot &spot, uid_t owner,
                                       unsigned int keep,
                                       const std::string &spare) {
  std::vector<std::string> removed;
  if (keep == 0)
    return removed;
  unsigned int kept = 0;
  for (const Backup &b : list_backups(spot, owner)) {
    if (!b.problem.empty() || b.name == spare)
      continue;
    if (++kept <= keep)
      continue;
    if (unlinkat(spot.folder.get(), b.name.c_str(), 0) == 0)
      removed.push_back(b.name);
  }
  return removed;
}

} // namespace keyfile
