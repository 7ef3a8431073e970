// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/file_wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>

namespace safefile {

namespace {

// What getdents64(2) gives, one entry at a time.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool is_dot(const char *name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

bool zero_through(int fd) {
  static const char zeros[4096] = {};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  for (off_t done = 0; done < st.st_size;) {
    const off_t left = st.st_size - done;
    const size_t n = left < static_cast<off_t>(sizeof zeros)
                         ? static_cast<size_t>(left)
                         : sizeof zeros;
    const ssize_t written = pwrite(fd, zeros, n, done);
    if (written <= 0)
      return false;
    done += written;
  }
  return fsync(fd) == 0;
}

bool zero_once_nameless(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  if (st.st_nlink > 0)
    return true;
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0)
    return false;
  if ((mode & O_ACCMODE) != O_RDONLY)
    return zero_through(fd);
  // No name is left to open it by for writing; its descriptor still leads
  // to it.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int writer = open(path, O_WRONLY | O_CLOEXEC);
  if (writer < 0)
    return false;
  const bool zeroed = zero_through(writer);
  const int e = errno;
  close(writer);
  errno = e;
  return zeroed;
}

bool wipe_and_remove(int folder_fd, const char *name,
                     const struct stat *expected) {
  const int fd =
      openat(folder_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  const bool ours =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (expected == nullptr ||
       (st.st_dev == expected->st_dev && st.st_ino == expected->st_ino));
  if (ours)
    zero_through(fd);
  close(fd);
  return ours && unlinkat(folder_fd, name, 0) == 0;
}

bool wipe_folder(int parent_fd, const char *name) {
  const int dir =
      openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0)
    return false;
  alignas(LinuxDirent64) char buffer[4096];
  // Names removed while a folder is listed may hide others, so it is listed
  // again until a pass removes nothing.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    lseek(dir, 0, SEEK_SET);
    for (;;) {
      const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0)
        break;
      for (long at = 0; at < n;) {
        const auto *entry =
            reinterpret_cast<const LinuxDirent64 *>(buffer + at);
        at += entry->d_reclen;
        if (is_dot(entry->d_name))
          continue;
        // A link or a FIFO an editor made holds no text: its name goes.
        removed = wipe_and_remove(dir, entry->d_name) ||
                  unlinkat(dir, entry->d_name, 0) == 0 ||
                  wipe_folder(dir, entry->d_name) || removed;
      }
    }
    if (!removed)
      break;
  }
  close(dir);
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

} // namespace safefile
