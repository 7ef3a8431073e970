// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safefile/path_walk.h"

namespace safefile {

namespace {

// A stream's size is not known: only that it went past the limit.
std::string too_large(const std::string &shown, unsigned long long size,
                      size_t limit, bool stream) {
  const std::string most = std::to_string(limit);
  if (stream)
    return shown + " gives more than the " + most + " bytes read here";
  return shown + " is " + std::to_string(size) + " bytes, more than " +
         "the " + most + " read here";
}

} // namespace

// Reads from the descriptor's current offset to the end, replacing what bytes held. After a
// failure, bytes may still hold the part already read.
bool read_whole_fd(int fd, const std::string &shown, keldra::SecretString &bytes,
                   Error &error, size_t limit) {
  keldra::SecureString &out = bytes.value();
  out.clear();
  struct stat st;
  size_t room = 4096;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    // An offset at or past the end, or a failed lseek, counts as 0 left, and the loop finds the
    // real end.
    const unsigned long long left =
        st.st_size > at && at >= 0 ? static_cast<unsigned long long>(
                                         st.st_size - at)
                                   : 0;
    // A sparse file of a terabyte is refused before its first byte is read.
    if (left > limit)
      return error.fail(too_large(shown, left, limit, false));
    // The extra byte keeps the first request above zero: a read of 0 bytes returns 0, which would
    // pass for the end of a file whose reported size is 0.
    room = static_cast<size_t>(left) + 1;
  }
  for (;;) {
    if (out.size() > limit)
      return error.fail(too_large(shown, out.size(), limit, true));
    const size_t used = out.size();
    // Asks for at most one byte past the limit. With limit 10 and 10 bytes held, step is 1: a read
    // of 0 is success, a read of 1 makes 11, refused at the loop's top.
    const size_t step = std::min(room, limit + 1 - used);
    out.resize(used + step);
    const ssize_t n = read(fd, &out[used], step);
    if (n < 0 && errno == EINTR) {
      out.resize(used);
      continue;
    }
    if (n < 0) {
      // Saved first, since later calls may change errno.
      const int e = errno;
      out.resize(used);
      return error.fail("can't read " + shown + ": " + strerror(e));
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0)
      return true;
    // From 64 KiB on, each request equals what is held, so large streams need few passes.
    room = out.size() < 65536 ? 4096 : out.size();
  }
}

bool read_whole_file(const std::string &path, keldra::SecretString &bytes,
                     Error &error, size_t limit) {
  PathSpot spot;
  keldra::UniqueFd fd(-1);
  struct stat st;
  // If either of the first two steps fails, bytes keeps its old content.
  return locate(path, LastLink::follow, spot, error) &&
         open_in_spot(spot, O_RDONLY, fd, st, error) &&
         read_whole_fd(fd.get(), "'" + path + "'", bytes, error, limit);
}

} // namespace safefile
