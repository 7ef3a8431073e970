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
// The Parser keeps the two setting texts it is given, which must outlive it;
// it owns nothing else. It runs on the host's initialising thread, once.
#ifndef KELDRA_PARSER_PARSER_H
#define KELDRA_PARSER_PARSER_H

#include <cstddef>
#include <cstdint>

#include "plugin/key_store.h"
#include "plugin/secure_memory.h"

namespace keldra {

constexpr size_t MAX_KEY_FILE_SIZE = 1048576;
constexpr size_t MAX_SECRET_SIZE = 256;

class Parser {
public:
  Parser(const char *key_file, const char *file_key_setting)
      : filename(key_file), filekey(file_key_setting), line_number(0) {}

  // Loads the key file into `store`. False on success; true when the load
  // failed and the cause has been reported. Keys stored before a failure stay.
  bool parse(KeyStore *store);

  // The steps of a load, each true on failure (already reported).
  bool parse_file(KeyStore *store, const char *secret);
  // The key file's text, NUL-terminated, decrypted when it is a container;
  // an empty block when reading failed. `secret` is the file key, which a
  // plain file must come with empty.
  HeapBlock read_and_decrypt_file(const char *secret);
  // Reads the line that *cursor starts (never at the text's NUL). -1: an
  // error was reported and *cursor is unchanged. 0: a key line, decoded into
  // *key. 1: a blank or comment line, *key untouched. For 0 and 1, *cursor
  // moves to the start of the next line.
  int parse_line(const char **cursor, keyentry *key);
  // Reports an error in the text at a 0-based byte offset of the current line.
  void report_error(const char *message, size_t offset);

  // Reads a file key from `path` into `secret`, which has room for
  // MAX_SECRET_SIZE + 1 bytes; trailing CR and LF are dropped.
  static bool read_filekey(const char *path, char *secret);
  // Derives a container's AES-256 key (32 bytes) and IV (16 bytes) from the
  // file key and the 8-byte salt: three SHA-1 digests, each over the one
  // before (none for the first), the file key and the salt.
  static void bytes_to_key(const unsigned char *salt, const char *secret,
                           unsigned char *key, unsigned char *iv);

  const char *filename;
  const char *filekey;
  uint32_t line_number;

private:
  // The end of the readable bytes of the text being parsed, so that its key
  // digits may be read in groups; null outside parse_file.
  const char *text_limit_ = nullptr;

  HeapBlock decrypt_container(HeapBlock &file, size_t size,
                              const char *secret);
};

} // namespace keldra

#endif // KELDRA_PARSER_PARSER_H
