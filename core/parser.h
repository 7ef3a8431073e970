// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Parser: one load of the key file into the key store.
//
// The key file is text. Each line is one of
//   blank:    optional whitespace, then the newline
//   comment:  optional whitespace, then "#" and anything up to the newline
//   key line: optional whitespace, a decimal key id from 1 to 4294967295,
//             ";" and 32, 48 or 64 hex digits (a 16, 24 or 32 byte key);
//             whatever follows the key up to the newline is ignored
// Whitespace is ASCII space, tab, newline, vertical tab, form feed and
// carriage return, so lines may end in CR LF. The text ends at its first NUL.
// The last line with a given key id wins, and key id 1 must be present.
//
// The key file may be stored encrypted, as a salted AES-256-CBC container
// ("Salted__", 8 salt bytes, the ciphertext) whose key and IV derive from the
// file key. The file key is the filekey setting itself, or, when that begins
// with "FILE:", the content of the file named after the prefix.
//
// A load stops at its first error and reports it once, through the host's
// error-report service, where it is found; the callers only pass the failure
// up. Reports name the key file and never carry a key, the file key, the
// derived key or IV, or the file's text.
//
// Results: parse and parse_text return false on success and true when the
// load failed and the cause has been reported. Keys stored before a failure
// stay in the store, searchable.
//
// The Parser keeps the two setting texts it is given, which must outlive it;
// it owns nothing else. One Parser serves one load, on one thread.
#ifndef KELDRA_CORE_PARSER_H
#define KELDRA_CORE_PARSER_H

#include <cstddef>
#include <cstdint>

#include "core/file_key_rule.h"
#include "core/key_store.h"
#include "core/text_block.h"
#include "core/secure_memory.h"

namespace keldra {

class Parser {
public:
  Parser(const char *key_file, const char *file_key_setting)
      : filename(key_file), filekey(file_key_setting), line_number(0) {}

  // Loads the key file named `filename` with the file key that `filekey`
  // stands for: what the plugin's initialisation does.
  bool parse(KeyStore *store);

  // Loads `length` bytes of key file text held in memory, as parse loads the
  // text it has read and decrypted. Reports name `filename`.
  bool parse_text(KeyStore *store, const char *bytes, size_t length);

private:
  bool parse_file(KeyStore *store, const char *secret);
  // The key file's text, decrypted when it is a container, in a block laid
  // out as text_block.h says; an empty block when reading failed. `secret` is
  // the file key, which a plain file must come with empty.
  HeapBlock read_and_decrypt_file(const char *secret);
  HeapBlock decrypt_container(HeapBlock &file, size_t size,
                              const char *secret);
  // The line loop over a text laid out as text_block.h says, which it then
  // releases, and the test for the system key.
  bool parse_lines(KeyStore *store, HeapBlock &text);
  // Reads the line that *cursor starts (never at the text's NUL). -1: an
  // error was reported and *cursor is unchanged. 0: a key line, decoded into
  // *key. 1: a blank or comment line, *key untouched. For 0 and 1, *cursor
  // moves to the start of the next line.
  // Inlined into the line loop, where a load spends its time.
  __attribute__((always_inline)) inline int parse_line(const char **cursor,
                                                       keyentry *key);
  // Reports an error in the text at a 0-based byte offset of the current line.
  void report_error(const char *message, size_t offset);

  // Reads a file key from `path` into `secret`; trailing CR and LF are
  // dropped. The buffers' sizes are in their types, so that a fortified
  // build checks every write into them.
  static bool read_filekey(const char *path, char (&secret)[FILE_KEY_READ_SIZE]);
  // Derives a container's AES-256 key and IV from the file key and the
  // 8-byte salt: three SHA-1 digests, each over the one before (none for the
  // first), the file key and the salt.
  static void bytes_to_key(const unsigned char *salt, const char *secret,
                           unsigned char (&key)[32], unsigned char (&iv)[16]);

  const char *filename;
  const char *filekey;
  uint32_t line_number;
};

} // namespace keldra

#endif // KELDRA_CORE_PARSER_H
