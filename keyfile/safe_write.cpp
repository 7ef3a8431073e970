/*
 * Changes a file by way of a temporary one beside it, while a lock on the folder keeps other
 * writers out. begin() settles target_, folder_ and name_, and the later steps work from those, so
 * it comes first; write() then fills the file named by temp_, and commit() moves it to target_. An
 * empty temp_ means there is nothing to remove, which lets the failure paths and the destructor
 * share one cleanup.
 */
#include "keyfile/safe_write.h"

#include "keyfile/signal_cleanup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace keyfile {

namespace {

constexpr char TEMP_MARK[] = ".keldra-tmp-";
constexpr int MAX_LINKS = 40; // as the kernel allows in one path

std::string describe(const std::string &what, const std::string &path,
                     int error) {
  return "can't " + what + " '" + path + "': " + strerror(error);
}

// "/etc/keys.enc" gives "/etc", "/keys.enc" gives "/", and a bare "keys.enc" gives ".", so the
// result can be opened as a folder in each case.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For "keys.enc" this is ".keys.enc.keldra-tmp-". write() adds the random end, and begin() finds
// leftovers by the same prefix, so the two must agree.
std::string temp_prefix(const std::string &name) {
  return "." + name + TEMP_MARK;
}

} // namespace

// Goes one link at a time until lstat finds something that is no link, or fails. A failed lstat
// counts as success, since the target may not exist yet; begin() looks again and sorts out the
// error.
bool follow_links(const std::string &path, std::string &target,
                  std::string &error) {
  target = path;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return true;
    char buffer[PATH_MAX];
    // readlink(2) writes no terminating NUL, so one byte is held back for it.
    const ssize_t n = readlink(target.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) {
      error = describe("follow the link", target, errno);
      return false;
    }
    buffer[n] = '\0';
    const std::string next(buffer);
    // A relative link counts from the folder the link is in: "/etc/keys.enc" pointing to "real/k"
    // becomes "/etc/real/k".
    target = next[0] == '/' ? next : folder_of(target) + "/" + next;
  }
  error = "'" + path + "' is a loop of symbolic links";
  return false;
}

namespace {

// Returns 0, or -1 with errno set; commit() tells a taken name from other failures by EEXIST.
int rename_no_replace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // A filesystem without it: a hard link is made only where no name is.
  if (link(from, to) != 0)
    return -1;
  unlink(from);
  return 0;
}

} // namespace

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

// "www:adm" sets both ids, while "www" and "www:" leave the group at -1. On an unknown group,
// owner.uid has already been set although the answer is false.
bool parse_owner(const std::string &text, Owner &owner, std::string &error) {
  const size_t colon = text.find(':');
  const std::string user = text.substr(0, colon);
  const std::string group_name =
      colon == std::string::npos ? "" : text.substr(colon + 1);
  // Digits alone are taken, because strtoul by itself would also accept a sign, leading blanks or
  // trailing text.
  auto number = [](const std::string &s, unsigned long &value) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::strtoul(s.c_str(), nullptr, 10);
    return true;
  };
  unsigned long id = 0;
  // Names are tried before numbers, so a user who is really named "1000" wins over the uid 1000.
  if (const struct passwd *pw = getpwnam(user.c_str())) {
    owner.uid = pw->pw_uid;
  } else if (number(user, id)) {
    owner.uid = static_cast<uid_t>(id);
  } else {
    error = "no user '" + user + "'";
    return false;
  }
  owner.gid = static_cast<gid_t>(-1);
  if (group_name.empty())
    return true;
  if (const struct group *gr = getgrnam(group_name.c_str())) {
    owner.gid = gr->gr_gid;
  } else if (number(group_name, id)) {
    owner.gid = static_cast<gid_t>(id);
  } else {
    error = "no group '" + group_name + "'";
    return false;
  }
  return true;
}

SafeWrite::~SafeWrite() {
  remove_temporary();
  if (folder_fd_ >= 0)
    close(folder_fd_); // and with it the lock
}

void SafeWrite::remove_temporary() {
  if (temp_.empty())
    return;
  unlink(temp_.c_str());
  temp_.clear();
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
}

// After a failure the descriptor, and the lock if it was taken, stay until the object is
// destroyed.
bool SafeWrite::begin(const std::string &path, std::string &error,
                      unsigned int wait_seconds) {
  if (!follow_links(path, target_, error))
    return false;
  folder_ = folder_of(target_);
  name_ = name_of(target_);

  // The lock belongs to this open folder. O_CLOEXEC keeps a program started by exec from
  // inheriting it and holding the lock on.
  folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    error = describe("open the folder", folder_, errno);
    return false;
  }
  if (flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error = describe("lock the folder", folder_, errno);
      return false;
    }
    std::fprintf(stderr,
                 "keldra-keys: waiting for another keldra-keys that is "
                 "changing a file in '%s'\n",
                 folder_.c_str());
    unsigned int waited_ms = 0;
    // Polls every 50 ms, so that the wait can end: 30 seconds allow 600 sleeps, and 0 gives up
    // before the first one.
    while (flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (waited_ms >= wait_seconds * 1000) {
        error = "another keldra-keys is still changing a file in '" +
                folder_ + "'; nothing was done (try again when it is done)";
        return false;
      }
      usleep(50 * 1000);
      waited_ms += 50;
    }
  }

  // Under the lock, so what is seen here stays so until the commit.
  struct stat st;
  if (lstat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = "'" + target_ + "' is " + kind_of(st) +
              "; keldra-keys writes only regular files, and left it as it was";
      return false;
    }
    existing_ = st;
  } else if (errno != ENOENT) {
    error = describe("look at", target_, errno);
    return false;
  }

  // A temporary file for this target now belongs to no live writer.
  const std::string prefix = temp_prefix(name_);
  // closedir() closes the descriptor it was given, so it gets a duplicate. The flock lasts until
  // the last duplicate is closed, and folder_fd_ still holds it.
  if (DIR *dir = fdopendir(dup(folder_fd_))) {
    while (const dirent *entry = readdir(dir)) {
      if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
        continue;
      const std::string stale = folder_ + "/" + entry->d_name;
      if (unlinkat(folder_fd_, entry->d_name, 0) == 0)
        notices_.push_back("removed '" + stale +
                           "', left by a keldra-keys that was interrupted");
    }
    closedir(dir);
  }
  return true;
}

// A second call drops the earlier temporary file first. `owner` counts only where begin() found no
// file; otherwise the old file's owner and mode win.
bool SafeWrite::write(std::string_view bytes, std::string &error,
                      const std::optional<Owner> &owner) {
  remove_temporary();
  // mkostemp writes the chosen name over the X's, so the pattern must be a modifiable string of
  // our own.
  std::string pattern = folder_ + "/" + temp_prefix(name_) + "XXXXXX";
  // mkostemp creates the file with mode 0600, readable by its owner alone.
  const int fd = mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) {
    error = describe("create a file in", folder_, errno);
    return false;
  }
  temp_ = pattern;
  signal_slot_ = remove_on_signal(temp_, false);

  // The message is built before this runs, so closing and unlinking cannot change the errno it
  // reports.
  auto fail = [&](const std::string &message) {
    error = message;
    close(fd);
    remove_temporary();
    return false;
  };
  // Owner and mode first, while the file is empty: a server's user may need
  // to read it, and nobody else may.
  if (existing_) {
    if (fchown(fd, existing_->st_uid, existing_->st_gid) != 0)
      return fail("can't give the new '" + target_ + "' the owner " +
                  std::to_string(existing_->st_uid) + ":" +
                  std::to_string(existing_->st_gid) +
                  " of the file it replaces (" + strerror(errno) +
                  "); run keldra-keys as root or as that owner. '" + target_ +
                  "' is unchanged");
    // The mode comes after the owner, since a change of owner can clear set-id bits. The mask
    // drops the file type and keeps the permission bits.
    if (fchmod(fd, existing_->st_mode & 07777) != 0)
      return fail(describe("set the mode of", temp_, errno));
  } else if (owner && fchown(fd, owner->uid, owner->gid) != 0) {
    return fail(describe("give the owner to", temp_, errno));
  }

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A short write goes round again: if 4096 of 5000 bytes were taken, the next call asks for
    // 904. Zero counts as a failure, or the loop might never end.
    if (n <= 0)
      return fail(describe("write", temp_, errno));
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (fsync(fd) != 0)
    return fail(describe("sync", temp_, errno));
  // Not through fail(), which would close the descriptor a second time.
  if (close(fd) != 0) {
    error = describe("close", temp_, errno);
    remove_temporary();
    return false;
  }
  return true;
}

// Needs a write() that succeeded before it. A failure removes the temporary file, so another try
// starts with write() again.
bool SafeWrite::commit(Existing existing, std::string &error) {
  const int result = existing == Existing::refuse
                         ? rename_no_replace(temp_.c_str(), target_.c_str())
                         : rename(temp_.c_str(), target_.c_str());
  if (result != 0) {
    error = errno == EEXIST
                ? "'" + target_ + "' exists; it is kept (--force replaces it)"
                : describe("replace", target_, errno);
    remove_temporary();
    return false;
  }
  // The temporary name is gone now; clearing it keeps the destructor from unlinking a later file
  // of that name.
  temp_.clear();
  forget_on_signal(signal_slot_);
  signal_slot_ = -1;
  // A rename changes the folder, not the file, so the folder is what must be synced for it to
  // outlast a crash.
  fsync(folder_fd_);
  return true;
}

} // namespace keyfile
