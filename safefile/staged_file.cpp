// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/staged_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "safefile/file_wipe.h"
#include "safefile/folder_listing.h"
#include "safefile/owners.h"
#include "safefile/random_name.h"
#include "safefile/signal_cleanup.h"

namespace safefile {

namespace {

// The name of its own that a staged file takes where it needs one.
std::string staged_name(const std::string &target) {
  return "." + target + STAGED_MARK + random_name(6);
}

std::string describe(const std::string &what, const std::string &path,
                     int error) {
  return "can't " + what + " '" + path + "': " + strerror(error);
}

} // namespace

StagedFile::~StagedFile() { discard(); }

bool StagedFile::create(const PathSpot &spot, Error &error) {
  discard();
  shown_folder_ = spot.folder_path.empty() ? "/" : spot.folder_path;
  folder_ = keldra::UniqueFd(fcntl(spot.folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder_.valid()) {
    return error.fail(describe("use the folder", shown_folder_, errno));
  }
  target_name_ = spot.name;
  // A file with no name until it is complete: a process killed before the
  // commit leaves nothing behind, whatever the signal.
  fd_ = keldra::UniqueFd(
      openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_.valid() && errno != EOPNOTSUPP && errno != EISDIR &&
      errno != EINVAL && errno != ENOENT) {
    return error.fail(describe("create a file in", shown_folder_, errno));
  }
  if (!fd_.valid() && !open_named(error))
    return false;
  // The umask may have taken more: a key file's owner must read it.
  if (fchmod(fd_.get(), 0600) != 0) {
    error.fail(describe("set the mode of a new file in", shown_folder_, errno));
    discard();
    return false;
  }
  return true;
}

bool StagedFile::open_named(Error &error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = staged_name(target_name_);
    // The slot first, so that a signal never finds the name unregistered.
    signal_slot_ = remove_on_signal(folder_.get(), name);
    fd_ = keldra::UniqueFd(openat(folder_.get(), name.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
                                      O_CLOEXEC,
                                  0600));
    if (fd_.valid()) {
      temp_name_ = name;
      return true;
    }
    forget_on_signal(signal_slot_);
    signal_slot_ = -1;
    if (errno != EEXIST)
      break;
  }
  return error.fail(describe("create a file in", shown_folder_, errno));
}

bool StagedFile::link_to(const std::string &name) {
  if (linkat(fd_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH) == 0)
    return true;
  if (errno == EEXIST)
    return false;
  // Without the capability that linking by descriptor needs: through the
  // descriptor's /proc link, which open(2) allows for such a file.
  const std::string self = descriptor_path();
  return linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(),
                AT_SYMLINK_FOLLOW) == 0;
}

bool StagedFile::give(uid_t uid, gid_t gid, mode_t mode, Error &error) {
  // The owner first: a change of owner clears the set-id bits a mode gave.
  const char *doing = nullptr;
  if (fchown(fd_.get(), uid, gid) != 0)
    doing = "give an owner to a new file in";
  else if (fchmod(fd_.get(), mode & 07777) != 0)
    doing = "set the mode of a new file in";
  if (doing == nullptr)
    return true;
  const int e = errno;
  return error.fail(e == EPERM ? Fault::not_permitted : Fault::other,
                    describe(doing, shown_folder_, e));
}

bool StagedFile::write_all(std::string_view bytes, Error &error) {
  const std::string shown = "a new file in " + shown_folder_;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      return error.fail("can't write " + shown + ": " +
                        strerror(n < 0 ? errno : ENOSPC));
    }
    done += static_cast<size_t>(n);
  }
  if (ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0 ||
      fsync(fd_.get()) != 0) {
    return error.fail("can't sync " + shown + ": " + strerror(errno));
  }
  return true;
}

std::string StagedFile::descriptor_path() const {
  return safefile::descriptor_path(fd_.get());
}

struct stat StagedFile::status() const {
  struct stat st {};
  fstat(fd_.get(), &st);
  return st;
}

bool StagedFile::commit(bool replace, Error &error) {
  const std::string target = shown_folder_ + "/" + target_name_;
  int result;
  if (temp_name_.empty() && !replace) {
    // Where no name is: the link is made there, or fails as one step.
    result = link_to(target_name_) ? 0 : -1;
  } else {
    if (temp_name_.empty()) {
      // A name of its own first, from which one rename replaces the file.
      for (int attempt = 0; attempt < 100 && temp_name_.empty(); ++attempt) {
        const std::string name = staged_name(target_name_);
        signal_slot_ = remove_on_signal(folder_.get(), name);
        if (link_to(name)) {
          temp_name_ = name;
        } else {
          forget_on_signal(signal_slot_);
          signal_slot_ = -1;
          if (errno != EEXIST)
            return error.fail(describe("put the new file at", target, errno));
        }
      }
    }
    result = renameat2(folder_.get(), temp_name_.c_str(), folder_.get(),
                       target_name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (result != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
      // A filesystem without it: a hard link is made only where no name is.
      result = linkat(folder_.get(), temp_name_.c_str(), folder_.get(),
                      target_name_.c_str(), 0);
      if (result == 0)
        unlinkat(folder_.get(), temp_name_.c_str(), 0);
    }
  }
  if (result != 0) {
    if (errno == EEXIST)
      return error.fail(Fault::name_taken, "'" + target + "' exists");
    return error.fail(describe("put the new file at", target, errno));
  }
  committed_ = true;
  temp_name_.clear();
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
  return true;
}

bool StagedFile::sync_folder(Error &error) {
  if (fsync(folder_.get()) == 0)
    return true;
  return error.fail("'" + shown_folder_ + "/" + target_name_ +
                    "' is in place, but its folder could not be synced to "
                    "disk (" + strerror(errno) +
                    "); a crash now could still lose it");
}

void StagedFile::discard() {
  if (!committed_ && fd_.valid()) {
    zero_through(fd_.get());
    // A name it was given goes, while that name still holds this very file.
    struct stat held {}, named {};
    if (!temp_name_.empty() && fstat(fd_.get(), &held) == 0 &&
        fstatat(folder_.get(), temp_name_.c_str(), &named,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
  fd_.close();
  folder_.close();
  temp_name_.clear();
  committed_ = false;
}

bool remove_stale_files(const PathSpot &spot, std::vector<std::string> &said,
                        Error &error) {
  std::vector<std::string> names;
  const std::string folder = spot.folder_path;
  if (!folder_entries(spot.folder.get(), names, error))
    return error.fail("the folder '" + (folder.empty() ? "/" : folder) + "' " +
                      error.message);
  for (const std::string &name : names) {
    if (name.size() <= 1 || name[0] != '.' ||
        name.find(STAGED_MARK) == std::string::npos)
      continue;
    const std::string shown = folder + "/" + name;
    struct stat st {};
    if (fstatat(spot.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0)
      continue; // gone meanwhile
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        others_control_names(spot.folder_stat, st.st_uid)) {
      said.push_back("'" + shown + "' looks like a file a keldra-keys left, "
                     "but it is " + user_name(st.st_uid) + "'s in a folder "
                     "where others could have put it; it is left as it is "
                     "(remove it if it is one)");
      continue;
    }
    if (wipe_and_remove(spot.folder.get(), name.c_str(), &st))
      said.push_back("removed '" + shown +
                     "', left by a keldra-keys that was interrupted");
    else
      said.push_back("'" + shown +
                     "' looks like a file a keldra-keys left, but is no "
                     "regular file of one name; it is left as it is");
  }
  return true;
}

} // namespace safefile
