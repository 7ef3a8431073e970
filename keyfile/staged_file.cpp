// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/staged_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "keyfile/file_wipe.h"
#include "keyfile/owners.h"
#include "keyfile/signal_cleanup.h"

namespace keyfile {

namespace {

// Stages a file's new bytes out of sight and puts them at the target name in one step. The calls
// go create, give, write_all, commit, sync_folder, all working through the descriptor `fd_` and a
// folder descriptor of the object's own. An empty `temp_name_` means that the file has no
// temporary name, and `signal_slot_` covers such a name while it exists. Until `committed_` is
// set, discard() zeros the file. The suffix made here gives temporary names six letters or digits:
// a byte of 200 gives 200 % 62 = 14, the letter 'o'.
std::string random_suffix() {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (unsigned char &b : bytes)
      b = static_cast<unsigned char>(rand());
  std::string suffix;
  for (unsigned char b : bytes)
    suffix += letters[b % (sizeof letters - 1)];
  return suffix;
}

std::string describe(const std::string &what, const std::string &path,
                     int error) {
  return "can't " + what + " '" + path + "': " + strerror(error);
}

} // namespace

StagedFile::~StagedFile() { discard(); }

bool StagedFile::create(const PathSpot &spot, std::string &error) {
  // Lets one object be used again: an uncommitted earlier file is wiped and `committed_` is reset.
  discard();
  shown_folder_ = spot.folder_path.empty() ? "/" : spot.folder_path;
  // A duplicate, so that the staged file and its signal slot do not depend on how long `spot`
  // lives.
  folder_ = keldra::UniqueFd(fcntl(spot.folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder_.valid()) {
    error = describe("use the folder", shown_folder_, errno);
    return false;
  }
  target_name_ = spot.name;
  // A file with no name until it is complete: a process killed before the
  // commit leaves nothing behind, whatever the signal.
  fd_ = keldra::UniqueFd(
      openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // These four errors are taken to mean that unnamed files can't be made here, and lead to
  // open_named(). Others, such as EACCES or ENOSPC, are reported at once.
  if (!fd_.valid() && errno != EOPNOTSUPP && errno != EISDIR &&
      errno != EINVAL && errno != ENOENT) {
    error = describe("create a file in", shown_folder_, errno);
    return false;
  }
  if (!fd_.valid() && !open_named(error))
    return false;
  // The umask may have taken more: a key file's owner must read it.
  if (fchmod(fd_.get(), 0600) != 0) {
    error = describe("set the mode of a new file in", shown_folder_, errno);
    discard();
    return false;
  }
  return true;
}

bool StagedFile::open_named(std::string &error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "." + target_name_ + STAGED_MARK + random_suffix();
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
    // Only a name already in use is worth another random suffix; other errors would come back each
    // time.
    if (errno != EEXIST)
      break;
  }
  error = describe("create a file in", shown_folder_, errno);
  return false;
}

// Gives the open file a name, and fails with EEXIST where one exists, since linkat() never
// replaces. On false, errno holds the reason, which commit() reads.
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

bool StagedFile::give(uid_t uid, gid_t gid, mode_t mode, std::string &error) {
  // The owner first: a change of owner clears the set-id bits a mode gave.
  if (fchown(fd_.get(), uid, gid) != 0) {
    error = describe("give an owner to a new file in", shown_folder_, errno);
    return false;
  }
  // The mask drops the file type, so a whole st_mode can be passed: 0100640 becomes 0640.
  if (fchmod(fd_.get(), mode & 07777) != 0) {
    error = describe("set the mode of a new file in", shown_folder_, errno);
    return false;
  }
  return true;
}

bool StagedFile::write_all(std::string_view bytes, std::string &error) {
  const std::string shown = "a new file in " + shown_folder_;
  size_t done = 0;
  while (done < bytes.size()) {
    // Each write names its offset, so a short one is simply continued: if 6 of 10 bytes go out,
    // the next call writes 4 at offset 6. The descriptor's own position plays no part.
    const ssize_t n =
        pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    // A write that makes no progress is reported as a full disk, as it sets no errno and would
    // otherwise loop for ever.
    if (n <= 0) {
      error = "can't write " + shown + ": " + strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Cuts off the tail of a longer earlier write: 60 bytes written over 100 leave 60. The fsync
  // comes before commit(), so that the target name is not given to bytes still unsynced.
  if (ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0 ||
      fsync(fd_.get()) != 0) {
    error = "can't sync " + shown + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::string StagedFile::descriptor_path() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

struct stat StagedFile::status() const {
  struct stat st {};
  fstat(fd_.get(), &st);
  return st;
}

bool StagedFile::commit(bool replace, std::string &error) {
  const std::string target = shown_folder_ + "/" + target_name_;
  int result;
  if (temp_name_.empty() && !replace) {
    // Where no name is: the link is made there, or fails as one step.
    result = link_to(target_name_) ? 0 : -1;
  } else {
    // linkat() can't overwrite, so replacing a file takes two steps: link the unnamed file under a
    // temporary name, then rename that over the target.
    if (temp_name_.empty()) {
      // A name of its own first, from which one rename replaces the file.
      for (int attempt = 0; attempt < 100 && temp_name_.empty(); ++attempt) {
        const std::string name =
            "." + target_name_ + STAGED_MARK + random_suffix();
        signal_slot_ = remove_on_signal(folder_.get(), name);
        if (link_to(name)) {
          temp_name_ = name;
        } else {
          forget_on_signal(signal_slot_);
          signal_slot_ = -1;
          if (errno != EEXIST) {
            error = describe("put the new file at", target, errno);
            return false;
          }
        }
      }
    }
    // RENAME_NOREPLACE makes the check for an existing target and the rename a single step; with
    // `replace` the target is swapped at once, and readers find either the old file or the new.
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
    taken_ = errno == EEXIST;
    error = errno == EEXIST ? "'" + target + "' exists"
                            : describe("put the new file at", target, errno);
    return false;
  }
  // From here `fd_` is the live target itself, so this flag is what keeps discard() from zeroing
  // it.
  committed_ = true;
  temp_name_.clear();
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
  return true;
}

// Kept apart from commit() because a failure here does not undo the rename. It must come before
// discard(), which closes the folder.
bool StagedFile::sync_folder(std::string &error) {
  if (fsync(folder_.get()) == 0)
    return true;
  error = "'" + shown_folder_ + "/" + target_name_ +
          "' is in place, but its folder could not be synced to disk (" +
          strerror(errno) + "); a crash now could still lose it";
  return false;
}

void StagedFile::discard() {
  if (!committed_ && fd_.valid()) {
    // Done through the descriptor, so that the bytes go even when the file has no name.
    zero_through(fd_.get());
    // A name it was given goes, while that name still holds this very file.
    struct stat held {}, named {};
    if (!temp_name_.empty() && fstat(fd_.get(), &held) == 0 &&
        fstatat(folder_.get(), temp_name_.c_str(), &named,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }
  // The slot is released before the folder is closed, because the signal handler would use that
  // descriptor's number, which may by then belong to something else.
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
  fd_.close();
  folder_.close();
  temp_name_.clear();
  committed_ = false;
}

bool remove_stale_files(const PathSpot &spot, std::vector<std::string> &said,
                        std::string &error) {
  // The names are all gathered before the first removal, so removing files can't disturb the
  // listing.
  std::vector<std::string> names;
  const std::string folder = spot.folder_path;
  if (!folder_entries(spot.folder.get(), names, error)) {
    error = "the folder '" + (folder.empty() ? "/" : folder) + "' " + error;
    return false;
  }
  for (const std::string &name : names) {
    // Matches by the mark alone, whatever the target: ".keys.enc.keldra-tmp-a1B2c3" is taken up
    // even when `spot` names another file.
    if (name.size() <= 1 || name[0] != '.' ||
        name.find(STAGED_MARK) == std::string::npos)
      continue;
    const std::string shown = folder + "/" + name;
    struct stat st {};
    if (fstatat(spot.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0)
      continue; // gone meanwhile
    // The question is put for the file's own owner, not for the user running the tool: a file of
    // root's in a folder of srv's is left alone.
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
  // Files left in place are reported in `said` and are no failure.
  return true;
}

} // namespace keyfile
