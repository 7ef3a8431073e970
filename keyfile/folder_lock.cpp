// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "keyfile/owners.h"

namespace keyfile {

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Who may take the lock at all: those who can change files in the folder.
std::string who_may(const struct stat &folder) {
  if ((folder.st_mode & S_IWOTH) != 0)
    return "every user can change files there, and take it";
  std::string who = folder.st_uid == 0 ? "root" : "root and " +
                                                      user_name(folder.st_uid);
  if ((folder.st_mode & S_IWGRP) != 0)
    who += " and the group " + group_name(folder.st_gid);
  return "only " + who + " can take it";
}

// The process that holds a flock of the file at `st`, from /proc/locks, in
// words: "process 4711 (keldra-keys) of root"; empty when it can't be told.
std::string holder_of(const struct stat &st) {
  std::ifstream locks("/proc/locks");
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu",
                static_cast<unsigned>(major(st.st_dev)),
                static_cast<unsigned>(minor(st.st_dev)),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") // a waiter, not the holder
      continue;
    fields >> advisory >> access >> pid >> where;
    if (kind != "FLOCK" || where != device)
      continue;
    std::string comm, uid;
    std::ifstream("/proc/" + pid + "/comm") >> comm;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string s; std::getline(status, s);)
      if (s.compare(0, 4, "Uid:") == 0) {
        std::istringstream(s.substr(4)) >> uid;
        break;
      }
    std::string who = "process " + pid;
    if (!comm.empty())
      who += " (" + comm + ")";
    if (!uid.empty())
      who += " of " + user_name(static_cast<uid_t>(std::stoul(uid)));
    return who;
  }
  return "";
}

// Who may open the lock file: those who can write the folder, and no one
// else. Its mode bits, and the group they are for.
mode_t lock_mode(const struct stat &folder) {
  if ((folder.st_mode & S_IWOTH) != 0)
    return 0666;
  if ((folder.st_mode & S_IWGRP) != 0)
    return 0660;
  return 0600;
}

// Opens the lock file, making it where it is missing (`made` then true).
bool open_lock_file(const PathSpot &spot, keldra::UniqueFd &fd, bool &made,
                    std::string &error) {
  const std::string shown = spot.folder_path + "/" + LOCK_FILE_NAME;
  const int folder = spot.folder.get();
  const struct stat &folder_st = spot.folder_stat;
  made = false;
  fd = keldra::UniqueFd(openat(folder, LOCK_FILE_NAME,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
                                   O_NONBLOCK | O_CLOEXEC,
                               0600));
  if (fd.valid()) {
    // Made by this run, so its own to give: the folder's owner, and its
    // group where the group may write it, must be able to take it too.
    if (geteuid() == 0 && folder_st.st_uid != 0)
      (void)!fchown(fd.get(), folder_st.st_uid, folder_st.st_gid);
    else if ((folder_st.st_mode & S_IWGRP) != 0)
      (void)!fchown(fd.get(), static_cast<uid_t>(-1), folder_st.st_gid);
    fchmod(fd.get(), lock_mode(folder_st));
    made = true;
    return true;
  }
  if (errno != EEXIST) {
    error = "can't make the lock file '" + shown + "': " + strerror(errno) +
            "; nothing was done";
    return false;
  }
  // Only to be locked: read-only, and never through a link or onto a FIFO.
  fd = keldra::UniqueFd(openat(folder, LOCK_FILE_NAME,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    const int e = errno; // before any lookup of names can change it
    error = e == ELOOP ? "'" + shown + "' is a symbolic link, not a lock file; "
                         "nothing was done"
            : e == ENXIO
                ? "the lock file '" + shown + "' is a socket, not a lock "
                  "file; nothing was done"
                : "can't open the lock file '" + shown + "': " + strerror(e) +
                      " (" + who_may(folder_st) + "); nothing was done";
    return false;
  }
  std::string wrong;
  if (fstat(fd.get(), &st) != 0)
    wrong = "can't be looked at";
  else if (!S_ISREG(st.st_mode))
    wrong = "is " + kind_of(st) + ", not a lock file";
  // In a folder only its owner can write, only they and root may hold the
  // lock; where others can write, they may take it as writers anyway.
  else if (!others_can_write(folder_st) && st.st_uid != 0 &&
           st.st_uid != geteuid() && st.st_uid != folder_st.st_uid)
    wrong = "belongs to " + user_name(st.st_uid) +
            ", who is not the folder's owner";
  else if ((st.st_mode & 0777 & ~lock_mode(folder_st)) != 0)
    wrong = "can be opened by users who cannot change files in the folder "
            "(mode " + mode_text(st.st_mode) +
            "), and any of them could hold every change here up; make it " +
            mode_text(lock_mode(folder_st)) + " (chmod " +
            mode_text(lock_mode(folder_st)).substr(1) + " '" + shown + "')";
  if (!wrong.empty()) {
    error = "the lock file '" + shown + "' " + wrong + "; nothing was done";
    fd.close();
    return false;
  }
  return true;
}

// Whether the name still holds the file that `fd` locked: a writer of the
// folder may have replaced it meanwhile, or the run that made it removed it.
bool still_in_place(int folder, int fd) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 &&
         fstatat(folder, LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

double seconds_now() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

} // namespace

// The lock this process holds in a folder. A lock file that this run made
// and is not to keep is removed while it is still locked, so that a writer
// waiting on it finds it gone and makes its own.
struct FolderLock::Held {
  keldra::UniqueFd fd{-1}, folder{-1};
  bool made = false;
  bool keep = true;
  ~Held() {
    if (made && !keep && still_in_place(folder.get(), fd.get()))
      unlinkat(folder.get(), LOCK_FILE_NAME, 0);
  }
};

bool FolderLock::take(const PathSpot &spot, unsigned int wait_seconds,
                      const Notice &notice, std::string &error,
                      LockFile file) {
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Held>> held_here;
  const auto key =
      std::make_pair(spot.folder_stat.st_dev, spot.folder_stat.st_ino);
  if (auto shared = held_here[key].lock()) {
    held_ = shared;
    held_->keep = held_->keep || file == LockFile::kept;
    return true;
  }
  const std::string folder = spot.folder_path.empty() ? "/" : spot.folder_path;
  const double deadline = seconds_now() + wait_seconds;
  bool said = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto held = std::make_shared<Held>();
    held->keep = file == LockFile::kept;
    if (!open_lock_file(spot, held->fd, held->made, error))
      return false;
    for (;;) {
      if (flock(held->fd.get(), LOCK_EX | LOCK_NB) == 0)
        break;
      if (errno != EWOULDBLOCK) {
        error = "can't lock '" + folder + "': " + strerror(errno);
        return false;
      }
      // Who holds it, from /proc/locks: only to say so, first and last.
      const bool last = seconds_now() >= deadline;
      std::string by;
      if (!said || last) {
        struct stat st {};
        fstat(held->fd.get(), &st);
        by = holder_of(st);
        if (by.empty())
          by = "another keldra-keys";
      }
      if (!said) {
        notice("waiting for " + by + ", which holds the lock of '" + folder +
               "' (" + who_may(spot.folder_stat) + ")");
        said = true;
      }
      if (last) {
        error = by + " still holds the lock of '" + folder + "' (" +
                who_may(spot.folder_stat) +
                "); nothing was done (try again when it is done)";
        return false;
      }
      usleep(20 * 1000);
    }
    if (still_in_place(spot.folder.get(), held->fd.get())) {
      held->folder =
          keldra::UniqueFd(fcntl(spot.folder.get(), F_DUPFD_CLOEXEC, 0));
      held_ = held;
      held_here[key] = held_;
      return true;
    }
    held->made = false; // not this run's to remove any more
  }
  error = "the lock file of '" + folder + "' keeps being replaced; nothing "
          "was done";
  return false;
}

bool locks_first(const PathSpot &a, const PathSpot &b) {
  return std::make_pair(a.folder_stat.st_dev, a.folder_stat.st_ino) <
         std::make_pair(b.folder_stat.st_dev, b.folder_stat.st_ino);
}

} // namespace keyfile
