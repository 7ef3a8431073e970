// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A key file as the tool works on it: the file as it was opened, its bytes,
// whether they are a container, the file key, and the text, in wiping
// memory throughout; and the text read by the plugin's own parser.
#ifndef KELDRA_TOOLS_KEYTEXT_KEY_FILE_TEXT_H
#define KELDRA_TOOLS_KEYTEXT_KEY_FILE_TEXT_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/key_store.h"
#include "core/secret_string.h"
#include "core/unique_fd.h"
#include "tools/filekey/file_key_sources.h"

namespace keldra_keys {

struct KeyFileText {
  std::string name;         // as the person named it; "standard input"
  bool from_standard_input = false;
  keldra::UniqueFd fd{-1};  // the very file read, for keldra.so to load
  struct stat st {};        // its status when it was opened
  bool too_large = false;   // over what the server reads: left unread
  bool missing = false;     // the name, or a folder on its way, is not there
  keldra::SecretString bytes; // as stored
  bool encrypted = false;
  FileKey file_key; // empty for a plain file
  keldra::SecretString text; // the plaintext

  // The path by which keldra.so opens the very file read.
  std::string descriptor_path() const;
  // Its name as messages show it: in quotes, or "standard input".
  std::string shown() const;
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

// What the plugin's parser made of a text: whether it accepted it, and its
// reports, as the host's log shows them.
struct ParsedKeys {
  bool accepted = false;
  std::vector<std::string> reports;
};

// The keys of a text, read by the plugin's parser into `store`; its
// reports name `name`.
ParsedKeys parse_key_text(std::string_view text, const std::string &name,
                          keldra::KeyStore &store);

// "'keys.enc' is 3221225472 bytes, over the 1048576 the server reads".
std::string too_large_message(const KeyFileText &file);

// Whether the bytes fit what the server reads; else false with `why`.
bool fits_the_server(std::string_view bytes, std::string &why);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEYTEXT_KEY_FILE_TEXT_H
