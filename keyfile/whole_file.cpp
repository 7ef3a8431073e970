#include "keyfile/whole_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace keyfile {

bool read_whole_fd(int fd, const std::string &name, SecretString &bytes,
                   std::string &error, size_t limit) {
  SecureString &out = bytes.value();
  out.clear();
  // A regular file says its size, so one block is enough; a pipe is read in
  // steps, each growth wiping the block it leaves.
  struct stat st;
  size_t room = 4096;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = static_cast<size_t>(st.st_size) + 1;
  for (;;) {
    if (out.size() > limit) {
      error = "'" + name + "' is larger than " + std::to_string(limit) +
              " bytes";
      return false;
    }
    const size_t used = out.size();
    out.resize(used + room);
    const ssize_t n = read(fd, &out[used], room);
    if (n < 0 && errno == EINTR) {
      out.resize(used);
      continue;
    }
    if (n < 0) {
      error = "can't read '" + name + "': " + strerror(errno);
      return false;
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0)
      return true;
    room = out.size() < 65536 ? 4096 : out.size();
  }
}

bool read_whole_file(const std::string &path, SecretString &bytes,
                     std::string &error, size_t limit) {
  keldra::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = "can't open '" + path + "': " + strerror(errno);
    return false;
  }
  return read_whole_fd(fd.get(), path, bytes, error, limit);
}

} // namespace keyfile
