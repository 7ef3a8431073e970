// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/path_walk.h"

namespace keyfile {

namespace {

// A path in quotes; words that name a stream, or a name quoted already,
// as they are.
std::string shown(const std::string &name) {
  // A name shorter than the prefix simply compares unequal. "descriptor 3" stays as it is, while
  // "keys.txt" becomes 'keys.txt'.
  const bool words = name == "standard input" ||
                     name.compare(0, 11, "descriptor ") == 0 ||
                     name.compare(0, 4, "the ") == 0 ||
                     (!name.empty() && name[0] == '\'');
  return words ? name : "'" + name + "'";
}

// A stream's size is not known: only that it went past the limit.
std::string too_large(const std::string &name, unsigned long long size,
                      size_t limit, bool stream) {
  const std::string most = std::to_string(limit);
  if (stream)
    return shown(name) + " gives more than the " + most +
           " bytes read here";
  return shown(name) + " is " + std::to_string(size) + " bytes, more than " +
         "the " + most + " read here";
}

} // namespace

bool read_whole_fd(int fd, const std::string &name, SecretString &bytes,
                   std::string &error, size_t limit) {
  SecureString &out = bytes.value();
  // Earlier content goes first, even if the size check then refuses the file. After a failed read,
  // `bytes` may hold a partial result.
  out.clear();
  struct stat st;
  size_t room = 4096;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only what lies past the current position counts: size 100 at offset 40 leaves 60. A failed
    // lseek or a position past the end leaves 0.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const unsigned long long left =
        st.st_size > at && at >= 0 ? static_cast<unsigned long long>(
                                         st.st_size - at)
                                   : 0;
    // A sparse file of a terabyte is refused before its first byte is read.
    if (left > limit) {
      error = too_large(name, left, limit, false);
      return false;
    }
    // The extra byte keeps the first step above 0 when the reported size is 0; a zero-length read
    // would look like the end of the file.
    room = static_cast<size_t>(left) + 1;
  }
  for (;;) {
    if (out.size() > limit) {
      error = too_large(name, out.size(), limit, true);
      return false;
    }
    const size_t used = out.size();
    // Asking for one byte past the limit tells "exactly full" from "too much". With limit 10 and
    // 10 bytes held, step is 1: a read of 0 succeeds, a read of 1 makes 11 and is refused.
    const size_t step = std::min(room, limit + 1 - used);
    out.resize(used + step);
    const ssize_t n = read(fd, &out[used], step);
    if (n < 0 && errno == EINTR) {
      // Drop the unread space, or the retry would count it as data.
      out.resize(used);
      continue;
    }
    if (n < 0) {
      // Saved before resize and the string building, which may change errno.
      const int e = errno;
      out.resize(used);
      error = "can't read " + shown(name) + ": " + strerror(e);
      return false;
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0)
      return true;
    // Steps of 4096 up to 64 KiB, then as much again as is held, so a long stream needs few
    // reallocations.
    room = out.size() < 65536 ? 4096 : out.size();
  }
}

bool read_whole_file(const std::string &path, SecretString &bytes,
                     std::string &error, size_t limit, bool *missing) {
  PathSpot spot;
  keldra::UniqueFd fd(-1);
  struct stat st;
  bool gone = false;
  const bool read = locate(path, LastLink::follow, spot, error, missing) &&
                    open_in_spot(spot, O_RDONLY, false, fd, st, error, &gone) &&
                    read_whole_fd(fd.get(), path, bytes, error, limit);
  // Combined, not assigned, so that what locate stored in *missing is kept when the open did not
  // find the file gone.
  if (missing != nullptr)
    *missing = *missing || gone;
  return read;
}

} // namespace keyfile
