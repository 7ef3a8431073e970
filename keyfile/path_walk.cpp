// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/path_walk.h"
#include "keyfile/owners.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace keyfile {

namespace {

constexpr int MAX_LINKS = 40; // as the kernel allows in one path

// Empty names are dropped, so "/a//b/" gives "a", "b", and "/" gives nothing. Whether the path was
// absolute is lost here; locate() looks at the first character for that.
std::deque<std::string> split(const std::string &path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > start)
      names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

// The root is written as "": "/a/b" gives "/a", "/a" gives "", and "" stays "", just as ".." in
// the root is the root.
std::string parent_of(const std::string &folder) {
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : folder.substr(0, slash);
}

// As systemd's chase() judges each step: from something root owns to
// anything, else only to what the same user owns.
bool unsafe_transition(const struct stat &from, const struct stat &to) {
  return from.st_uid != 0 && from.st_uid != to.st_uid;
}

// The kernel's protected_symlinks rule, applied whatever the sysctl says: in
// a sticky folder that others can write, a link is followed only when it is
// the follower's own or the folder owner's.
bool protected_link(const struct stat &folder, const struct stat &link) {
  const bool sticky_shared =
      (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return sticky_shared && link.st_uid != geteuid() &&
         link.st_uid != folder.st_uid;
}

std::string owner_words(uid_t uid) { return user_name(uid); }

// Which folder on the way lets the caller not pass, and who may.
std::string closed_folder(const std::string &at, const struct stat &folder) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned int>(folder.st_mode & 07777));
  const std::string path = at.empty() ? "/" : at;
  const std::string who = user_name(geteuid());
  std::string text = "the folder '" + path + "' (" +
                     owner_words(folder.st_uid) + "'s, mode " + mode +
                     ") does not let " + who + " in";
  if (folder.st_uid == geteuid())
    return text + "; let yourself in (chmod u+x '" + path + "')";
  return text + "; run keldra-keys as " +
         (folder.st_uid == 0 ? "root"
                             : owner_words(folder.st_uid) + " or as root");
}

} // namespace

std::string PathSpot::full() const {
  return folder_path + "/" + name;
}

PathSpot beside(const PathSpot &spot, const std::string &name) {
  PathSpot at;
  // A duplicate, so each spot owns and closes a descriptor of its own and may outlive the other.
  at.folder = keldra::UniqueFd(fcntl(spot.folder.get(), F_DUPFD_CLOEXEC, 0));
  at.folder_stat = spot.folder_stat;
  at.folder_path = spot.folder_path;
  at.name = name;
  // Named as the person named the first, where its folder is the one they
  // wrote; else by its whole path.
  const size_t slash = spot.given.rfind('/');
  const std::string last =
      slash == std::string::npos ? spot.given : spot.given.substr(slash + 1);
  // With "keys/a" given and "a" found, the name "a.~1~" is shown as "keys/a.~1~". If "keys/a" was
  // a link to "/srv/b", the last names differ and "/srv/a.~1~" is the form used.
  if (last == spot.name)
    at.given = spot.given.substr(0, slash == std::string::npos ? 0 : slash + 1) +
               name;
  else
    at.given = spot.folder_path + "/" + name;
  return at;
}

bool folder_entries(int folder_fd, std::vector<std::string> &names,
                    std::string &error) {
  names.clear();
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    error = std::string("can't be listed: ") + strerror(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  // readdir() says nothing of an error but through errno.
  for (;;) {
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
    error = std::string("can't be listed: ") + strerror(e);
    return false;
  }
  return true;
}

bool others_can_write(const struct stat &folder) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool others_control_names(const struct stat &folder, uid_t owner) {
  return others_can_write(folder) ||
         (folder.st_uid != 0 && folder.st_uid != owner);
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
  case S_IFLNK:
    return "a symbolic link";
  default:
    return "not a regular file";
  }
}

bool locate(const std::string &path, LastLink last_link, PathSpot &spot,
            std::string &error, bool *missing) {
  if (missing != nullptr)
    *missing = false;
  spot = PathSpot();
  spot.given = path;
  auto fail = [&](const std::string &why) {
    error = "'" + path + "' " + why;
    return false;
  };
  if (path.empty())
    return fail("is no path");
  std::deque<std::string> todo = split(path);
  const bool absolute = path[0] == '/';

  std::string at; // the absolute path of `here`, "" for the root
  if (!absolute) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return fail("can't be reached: the working folder has no path");
    at = std::string(cwd) == "/" ? "" : cwd;
  }
  keldra::UniqueFd here(
      open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here_st {};
  if (!here.valid() || fstat(here.get(), &here_st) != 0)
    return fail("can't be reached: " + std::string(strerror(errno)));
  struct stat previous = here_st; // what the next step is judged from
  int links = 0;
  bool found = false;

  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".")
      continue;
    const bool last = todo.empty();
    if (name == "..") {
      keldra::UniqueFd up(
          openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat up_st {};
      if (!up.valid() || fstat(up.get(), &up_st) != 0)
        return fail("can't be reached: " + std::string(strerror(errno)));
      if (unsafe_transition(previous, up_st))
        return fail("leads out of a folder of " + owner_words(previous.st_uid) +
                    " into one of " + owner_words(up_st.st_uid) +
                    ", an unsafe path transition");
      here = std::move(up);
      here_st = previous = up_st;
      at = parent_of(at);
      if (last)
        return fail("names a folder");
      continue;
    }
    if (last && last_link == LastLink::keep) {
      spot.name = name;
      found = true;
      break;
    }
    keldra::UniqueFd next(
        openat(here.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT && last) {
        spot.name = name;
        found = true;
        break;
      }
      if (errno == ENOENT && missing != nullptr)
        *missing = true;
      if (errno == EACCES)
        return fail("can't be reached: " + closed_folder(at, here_st));
      return fail("can't be reached (at '" + at + "/" + name +
                  "'): " + strerror(errno));
    }
    struct stat st {};
    if (fstat(next.get(), &st) != 0)
      return fail("can't be reached: " + std::string(strerror(errno)));

    if (S_ISLNK(st.st_mode)) {
      const std::string where = at + "/" + name;
      if (++links > MAX_LINKS)
        return fail("is a loop of symbolic links");
      if (protected_link(here_st, st))
        return fail("goes through the symbolic link '" + where + "' of " +
                    owner_words(st.st_uid) +
                    " in a shared sticky folder, which is never followed");
      char target[PATH_MAX];
      const ssize_t n = readlinkat(next.get(), "", target, sizeof target - 1);
      const int read_errno = errno;
      target[n > 0 ? n : 0] = '\0';
      if (unsafe_transition(previous, st)) {
        std::string why = "goes through the symbolic link '" + where +
                          "' of " + owner_words(st.st_uid) +
                          " in a folder of " + owner_words(previous.st_uid) +
                          ", an unsafe path transition";
        // The caller's own link, in a folder whose owner could swap it:
        // the path it leads to is what to give.
        if (st.st_uid == geteuid() && n > 0)
          why += "; give the path it points to instead: '" +
                 (target[0] == '/' ? std::string(target)
                                   : at + "/" + target) +
                 "'";
        return fail(why);
      }
      if (n <= 0)
        return fail("can't be followed at '" + where + "': " +
                    strerror(read_errno));
      // The link's own folder is where a relative target starts.
      std::deque<std::string> more = split(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      previous = st;
      if (target[0] == '/') {
        keldra::UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat root_st {};
        if (!root.valid() || fstat(root.get(), &root_st) != 0)
          return fail("can't be reached: " + std::string(strerror(errno)));
        if (unsafe_transition(previous, root_st))
          return fail("goes through the symbolic link '" + where + "' of " +
                      owner_words(st.st_uid) +
                      " to an absolute path, an unsafe path transition");
        here = std::move(root);
        here_st = previous = root_st;
        at = "";
      }
      if (todo.empty())
        return fail("names a folder");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!last && unsafe_transition(previous, st))
        return fail("leads from a folder of " + owner_words(previous.st_uid) +
                    " into '" + at + "/" + name + "' of " +
                    owner_words(st.st_uid) + ", an unsafe path transition");
      if (last) { // for the caller to refuse as it sees fit
        spot.name = name;
        found = true;
        break;
      }
      here = std::move(next);
      here_st = previous = st;
      at += "/" + name;
      continue;
    }
    if (!last)
      return fail("can't be reached: '" + at + "/" + name +
                  "' is not a folder");
    // A link leads only to a file of its own owner's, or is root's.
    if (S_ISLNK(previous.st_mode) && unsafe_transition(previous, st))
      return fail("is a symbolic link of " + owner_words(previous.st_uid) +
                  " to '" + at + "/" + name + "' of " +
                  owner_words(st.st_uid) + ", an unsafe path transition");
    spot.name = name;
    found = true;
  }
  if (!found)
    return fail("names a folder");

  // A folder that can be read is opened for reading, so that it can be
  // listed and synced; one that can only be passed keeps its path handle.
  keldra::UniqueFd readable(
      openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  spot.folder = readable.valid() ? std::move(readable) : std::move(here);
  if (fstat(spot.folder.get(), &spot.folder_stat) != 0)
    return fail("can't be reached: " + std::string(strerror(errno)));
  spot.folder_path = at.empty() ? "" : at;
  return true;
}

bool open_in_spot(const PathSpot &spot, int flags, bool fifo_ok,
                  keldra::UniqueFd &fd, struct stat &st, std::string &error,
                  bool *missing) {
  if (missing != nullptr)
    *missing = false;
  // O_NONBLOCK keeps the open from waiting for the other end of a FIFO before its type is known.
  // On a later failure `fd` may still hold what was opened.
  fd = keldra::UniqueFd(openat(spot.folder.get(), spot.name.c_str(),
                               flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept at once, since building the message could change errno.
    const int e = errno;
    if (e == ENOENT && missing != nullptr)
      *missing = true;
    if (e == ELOOP)
      error = "'" + spot.given + "' is a symbolic link, which is not followed "
              "here";
    else
      error = "can't open '" + spot.given + "': " + strerror(e);
    return false;
  }
  if (fstat(fd.get(), &st) != 0) {
    error = "can't look at '" + spot.given + "': " + strerror(errno);
    return false;
  }
  if (S_ISFIFO(st.st_mode) && fifo_ok) {
    // Opened again through the descriptor, without O_NONBLOCK: a FIFO named
    // on purpose is read as its writer writes it.
    const std::string again = "/proc/self/fd/" + std::to_string(fd.get());
    // Merely clearing O_NONBLOCK would not do: a read with no writer yet would return end of file
    // at once, while this open waits for one. The /proc path leads to the same FIFO, so `st` still
    // fits it.
    keldra::UniqueFd blocking(open(again.c_str(), (flags & O_ACCMODE) |
                                                      O_CLOEXEC));
    if (!blocking.valid()) {
      error = "can't open '" + spot.given + "': " + strerror(errno);
      return false;
    }
    fd = std::move(blocking);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "'" + spot.given + "' is " + kind_of(st) + ", not a regular file";
    return false;
  }
  // Back to blocking reads and writes, which a regular file never delays.
  const int status = fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces all the status flags, so the current ones are read first and only O_NONBLOCK
  // is taken out.
  if (status >= 0)
    fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return true;
}

} // namespace keyfile
