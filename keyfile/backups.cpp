#include "keyfile/backups.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "keyfile/whole_file.h"

namespace keyfile {

namespace {

std::string describe(const std::string &what, const std::string &path) {
  return "can't " + what + " '" + path + "': " + strerror(errno);
}

// A copy of `from` at `to`, written whole with the owner, group and mode of
// `st`: for a filesystem, or a user, that may not make a hard link.
bool copy_file(const std::string &from, const std::string &to,
               const struct stat &st, std::string &error) {
  SecretString bytes;
  if (!read_whole_file(from, bytes, error))
    return false;
  const std::string temp = to + ".new";
  keldra::UniqueFd fd(
      open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = describe("create", temp);
    return false;
  }
  const std::string_view b = bytes.view();
  const bool ok =
      fchown(fd.get(), st.st_uid, st.st_gid) == 0 &&
      fchmod(fd.get(), st.st_mode & 07777) == 0 &&
      write(fd.get(), b.data(), b.size()) == static_cast<ssize_t>(b.size()) &&
      fsync(fd.get()) == 0;
  if (!ok || rename(temp.c_str(), to.c_str()) != 0) {
    error = describe("write the backup", to);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

} // namespace

std::string backup_path(const std::string &target, unsigned int n) {
  return target + "." + std::to_string(n);
}

bool keep_backup(const std::string &target, const struct stat &st,
                 unsigned int count, std::string &error) {
  if (count == 0)
    return true;
  for (unsigned int n = count; n > 1; --n) {
    const std::string older = backup_path(target, n - 1);
    if (rename(older.c_str(), backup_path(target, n).c_str()) != 0 &&
        errno != ENOENT) {
      error = describe("keep the backup", older);
      return false;
    }
  }
  // The file itself becomes the newest backup: a hard link keeps its bytes,
  // owner and mode whole once the new file takes its name.
  const std::string newest = backup_path(target, 1);
  const std::string link_name = newest + ".new";
  unlink(link_name.c_str());
  if (link(target.c_str(), link_name.c_str()) == 0) {
    if (rename(link_name.c_str(), newest.c_str()) == 0)
      return true;
    unlink(link_name.c_str());
  }
  return copy_file(target, newest, st, error);
}

unsigned int count_backups(const std::string &target) {
  unsigned int n = 0;
  struct stat st;
  while (lstat(backup_path(target, n + 1).c_str(), &st) == 0)
    ++n;
  return n;
}

} // namespace keyfile
