// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool open_lock_file(const PathSpot &spot, keldra::UniqueFd &fd,
                    std::string &error) {
  const std::string shown = spot.folder_path + "/" + LOCK_FILE_NAME;
  const int folder = spot.folder.get();
  const struct stat &folder_st = spot.folder_stat;
  fd = keldra::UniqueFd(openat(folder, LOCK_FILE_NAME,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
                                   O_NONBLOCK | O_CLOEXEC,
                               0600));
  if (fd.valid()) {
    // The folder's owner, and its group where the group may write it, must
    // be able to take it too.
    if (geteuid() == 0 && folder_st.st_uid != 0)
      (void)!fchown(fd.get(), folder_st.st_uid, folder_st.st_gid);
    else if ((folder_st.st_mode & S_IWGRP) != 0)
      (void)!fchown(fd.get(), static_cast<uid_t>(-1), folder_st.st_gid);
    fchmod(fd.get(), lock_mode(folder_st));
    return true;
  }
  if (errno != EEXIST) {
    error = "can't make the lock file '" + shown + "': " + strerror(errno) +
            "; nothing was done";
    return false;
  }
  fd = keldra::UniqueFd(openat(folder, LOCK_FILE_NAME,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    error = errno == ELOOP
                ? "'" + shown + "' is a symbolic link, not a lock file; "
                  "nothing was done"
                : "can't open the lock file '" + shown + "': " +
                      strerror(errno) + " (" + who_may(folder_st) +
                      "); nothing was done";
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
  // One of the person's own, made before the folder's mode changed, follows
  // the folder's mode now.
  if (wrong.empty() && st.st_uid == geteuid() && st.st_nlink == 1 &&
      (st.st_mode & 0777) != lock_mode(folder_st))
    fchmod(fd.get(), lock_mode(folder_st));
  if (!wrong.empty()) {
    error = "the lock file '" + shown + "' " + wrong + "; nothing was done";
    fd.close();
    return false;
  }
  return true;
}

// Whether the name still holds the file that `fd` locked: a writer of the
// folder may have replaced it meanwhile.
bool still_in_place(const PathSpot &spot, int fd) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 &&
         fstatat(spot.folder.get(), LOCK_FILE_NAME, &named,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

bool FolderLock::take(const PathSpot &spot, unsigned int wait_seconds,
                      const Notice &notice, std::string &error) {
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<keldra::UniqueFd>>
      held_here;
  const auto key =
      std::make_pair(spot.folder_stat.st_dev, spot.folder_stat.st_ino);
  if (auto shared = held_here[key].lock()) {
    fd_ = shared;
    return true;
  }
  const std::string folder = spot.folder_path.empty() ? "/" : spot.folder_path;
  unsigned int waited_ms = 0;
  bool said = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    keldra::UniqueFd fd(-1);
    if (!open_lock_file(spot, fd, error))
      return false;
    for (;;) {
      if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        break;
      if (errno != EWOULDBLOCK) {
        error = "can't lock '" + folder + "': " + strerror(errno);
        return false;
      }
      struct stat st {};
      fstat(fd.get(), &st);
      const std::string holder = holder_of(st);
      const std::string by =
          holder.empty() ? "another keldra-keys" : holder;
      if (!said) {
        notice("waiting for " + by + ", which holds the lock of '" + folder +
               "' (" + who_may(spot.folder_stat) + ")");
        said = true;
      }
      if (waited_ms >= wait_seconds * 1000) {
        error = by + " still holds the lock of '" + folder + "' (" +
                who_may(spot.folder_stat) +
                "); nothing was done (try again when it is done)";
        return false;
      }
      usleep(50 * 1000);
      waited_ms += 50;
    }
    if (still_in_place(spot, fd.get())) {
      fd_ = std::make_shared<keldra::UniqueFd>(std::move(fd));
      held_here[key] = fd_;
      return true;
    }
  }
  error = "the lock file of '" + folder + "' keeps being replaced; nothing "
          "was done";
  return false;
}

} // namespace keyfile
