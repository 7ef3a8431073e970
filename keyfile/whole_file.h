// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Reading a whole file into wiping memory: a regular file, whose size is
// checked against the limit before a byte is allocated, or a stream (a pipe,
// a FIFO named on purpose, standard input), read in steps up to the limit.
#ifndef KELDRA_KEYFILE_WHOLE_FILE_H
#define KELDRA_KEYFILE_WHOLE_FILE_H

#include <cstddef>
#include <string>

#include "keyfile/secret_string.h"

namespace keyfile {

// Larger than any file the tools have reason to read.
constexpr size_t DEFAULT_READ_LIMIT = 64u << 20;

// The bytes of the open descriptor `fd`, read from where it stands, which
// stays open. False with a message naming the file as `name` (a path, or
// words such as "standard input" or an already quoted path) when it cannot
// be read or holds more than `limit` bytes.
bool read_whole_fd(int fd, const std::string &name, SecretString &bytes,
                   std::string &error, size_t limit = DEFAULT_READ_LIMIT);

// The bytes of the regular file at `path`, reached as path_walk.h reaches
// files (a link followed only where that is safe), opened without blocking
// and without following a link in its last place. `missing`, where given,
// says whether the path names nothing.
bool read_whole_file(const std::string &path, SecretString &bytes,
                     std::string &error, size_t limit = DEFAULT_READ_LIMIT,
                     bool *missing = nullptr);

} // namespace keyfile

#endif // KELDRA_KEYFILE_WHOLE_FILE_H
