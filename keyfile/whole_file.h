// Reading a whole file, of any kind that can be read to its end: a regular
// file, a pipe, a FIFO, /dev/stdin.
#ifndef KELDRA_KEYFILE_WHOLE_FILE_H
#define KELDRA_KEYFILE_WHOLE_FILE_H

#include <cstddef>
#include <string>

#include "keyfile/secret_string.h"

namespace keyfile {

// Larger than any file the tools have reason to read.
constexpr size_t DEFAULT_READ_LIMIT = 64u << 20;

// The file's bytes, straight into wiping memory. False with a message when it
// cannot be opened or read, or holds more than `limit` bytes.
bool read_whole_file(const std::string &path, SecretString &bytes,
                     std::string &error, size_t limit = DEFAULT_READ_LIMIT);

// The same from an open descriptor, which stays open.
bool read_whole_fd(int fd, const std::string &name, SecretString &bytes,
                   std::string &error, size_t limit = DEFAULT_READ_LIMIT);

} // namespace keyfile

#endif // KELDRA_KEYFILE_WHOLE_FILE_H
