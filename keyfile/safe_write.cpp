#include "keyfile/safe_write.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyfile {

namespace {

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string describe(const std::string &what, const std::string &path) {
  return "can't " + what + " '" + path + "': " + strerror(errno);
}

} // namespace

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

SafeFile::SafeFile(std::string target) : target_(std::move(target)) {}

SafeFile::~SafeFile() {
  if (!temp_.empty() && !committed_)
    unlink(temp_.c_str());
}

bool SafeFile::write(std::string_view bytes, std::string &error) {
  std::string pattern = target_ + ".tmp-XXXXXX";
  // mkstemp creates the file with mode 0600, readable by its owner alone.
  const int fd = mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) {
    error = describe("create a file in", folder_of(target_));
    return false;
  }
  temp_ = pattern;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = describe("write", temp_);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    error = describe("sync", temp_);
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    error = describe("close", temp_);
    return false;
  }
  return true;
}

bool SafeFile::commit(std::string &error) {
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    error = describe("replace", target_);
    return false;
  }
  committed_ = true;
  const int folder = open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

} // namespace keyfile
