// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/folder_listing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace safefile {

bool folder_entries(int folder_fd, std::vector<std::string> &names,
                    Error &error) {
  names.clear();
  // A dup() of folder_fd would share its read position; opening "." anew gives a separate one.
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    // Built before close(), which may change errno.
    const std::string why = std::string("can't be listed: ") + strerror(errno);
    // Only a failed fdopendir() leaves fd to close here; after success closedir() closes it.
    if (fd >= 0)
      close(fd);
    return error.fail(why);
  }
  // readdir() says nothing of an error but through errno.
  for (;;) {
    // Cleared every round, since push_back() may leave errno set and the end of the folder doesn't
    // reset it.
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr)
      break;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  const int e = errno;
  closedir(dir);
  if (e != 0) {
    names.clear();
    return error.fail(std::string("can't be listed: ") + strerror(e));
  }
  return true;
}

bool others_can_write(const struct stat &folder) {
  // The sticky bit makes no difference: 01777 & 022 is 022, so true; 0755 gives 0.
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool others_control_names(const struct stat &folder, uid_t owner) {
  return others_can_write(folder) ||
         (folder.st_uid != 0 && folder.st_uid != owner);
}

std::string mode_text(mode_t mode) {
  char text[8];
  // The mask drops the file type, so 0100600 gives "0600"; four digits at most fit the buffer.
  std::snprintf(text, sizeof text, "%04o",
                static_cast<unsigned int>(mode & 07777));
  return text;
}

std::string kind_of(const struct stat &st) {
  switch (st.st_mode & S_IFMT) {
  case S_IFREG:
    return "a regular file";
  case S_IFDIR:
    return "a folder";
  case S_IFCHR:
    return "a character device";
  case S_IFBLK:
    return "a block device";
  case S_IFIFO:
    return "a FIFO";
  case S_IFSOCK:
    return "a socket";
  // Seen only when `st` was filled without following links.
  case S_IFLNK:
    return "a symbolic link";
  default:
    return "not a regular file";
  }
}

} // namespace safefile
