// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The file key: the secret from which an encrypted key file's AES key and IV
// derive, given inline in the filekey setting or, after "FILE:", as the path
// of a file-key file. What the plugin takes from such a file is decided here,
// once, for the plugin and for every tool that must read the file alike.
#ifndef KELDRA_CORE_FILE_KEY_RULE_H
#define KELDRA_CORE_FILE_KEY_RULE_H

#include <cstddef>

namespace keldra {

// The largest file key a file-key file may hold.
constexpr size_t MAX_SECRET_SIZE = 256;
// How much of a file-key file is read: one byte more than a file key may
// have, to tell a key that is too long.
constexpr size_t FILE_KEY_READ_SIZE = MAX_SECRET_SIZE + 1;

// The prefix that makes the filekey setting name a file-key file. Compared
// case-sensitively: "file:..." is a file key itself.
constexpr char FILE_KEY_PREFIX[] = "FILE:";
constexpr size_t FILE_KEY_PREFIX_LENGTH = sizeof FILE_KEY_PREFIX - 1;

// The length of the file key in the first `read` bytes of a file-key file
// (at most FILE_KEY_READ_SIZE): every CR and LF at their end is dropped, in
// any mix and number, and nothing else. 0 for bytes of line ends alone; more
// than MAX_SECRET_SIZE for a key that is too long. A NUL inside the key ends
// it where the key is used, not here.
inline size_t file_key_length(const char *bytes, size_t read) {
  while (read > 0 && (bytes[read - 1] == '\r' || bytes[read - 1] == '\n'))
    --read;
  return read;
}

} // namespace keldra

#endif // KELDRA_CORE_FILE_KEY_RULE_H
