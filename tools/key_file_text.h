// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A key file as the tool works on it: the file as it was opened, its bytes,
// whether they are a container, the file key, and the text, in wiping
// memory throughout; and the text read by the plugin's own parser.
#ifndef KELDRA_TOOLS_KEY_FILE_TEXT_H
#define KELDRA_TOOLS_KEY_FILE_TEXT_H

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "core/unique_fd.h"
#include "keyfile/secret_string.h"
#include "tools/file_key_input.h"

namespace keldra_keys {

struct KeyFileText {
  std::string name;         // as the person named it
  keldra::UniqueFd fd{-1};  // the very file read, for keldra.so to load
  struct stat st {};        // its status when it was opened
  bool too_large = false;   // over what the server reads: left unread
  bool missing = false;     // the name, or a folder on its way, is not there
  keyfile::SecretString bytes; // as stored
  bool encrypted = false;
  FileKey file_key; // empty for a plain file
  keyfile::SecretString text; // the plaintext

  // The path by which keldra.so opens the very file read.
  std::string descriptor_path() const;
};

// Reads the key file at `filename` (reached as path_walk.h reaches files; a
// regular file only; "-" is standard input, held in memory), unless it is
// larger than the server reads (`too_large`, with only its first bytes
// read to tell whether it is a container). False with a message.
bool read_key_file_bytes(const std::string &filename, KeyFileText &file,
                         std::string &error);
// The same from a file the caller opened as `fd`, which it keeps.
bool read_key_file_fd(int fd, const std::string &name, KeyFileText &file,
                      std::string &error);

// For a container, the plaintext under `key`. False with a message.
bool open_key_file_text(std::string_view key, KeyFileText &file,
                        std::string &error);

// Reads the key file and, when it is a container, decrypts it with the file
// key from `source` (asked for at the terminal when none is given and there
// is one). A file too large for the server is refused. False with a
// message.
bool read_key_file_text(const std::string &filename,
                        const FileKeySource &source, KeyFileText &file,
                        std::string &error);

// The keys of a text, read by the plugin's parser into `store`. False when
// the parser refuses the text; its report, naming `name`, is then in the
// host's error log, and on stderr too when `echo`.
bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store, bool echo);

// "'keys.enc' is 3221225472 bytes, over the 1048576 the server reads".
std::string too_large_message(const KeyFileText &file);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_FILE_TEXT_H
