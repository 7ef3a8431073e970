// A key file as the tool works on it: its bytes, whether they are a
// container, the file key, and the text, in wiping memory throughout; and the
// text read by the plugin's own parser.
#ifndef KELDRA_TOOLS_KEY_FILE_TEXT_H
#define KELDRA_TOOLS_KEY_FILE_TEXT_H

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "keyfile/secret_string.h"
#include "tools/file_key_input.h"

namespace keldra_keys {

struct KeyFileText {
  keyfile::SecretString bytes; // as stored
  bool encrypted = false;
  FileKey file_key; // empty for a plain file
  keyfile::SecretString text; // the plaintext
};

// Reads the key file at `filename`, which must be a regular file, and, when
// it is a container, decrypts it with the file key from `source` (asked for
// at the terminal when none is given and there is one). False with a
// message.
bool read_key_file_text(const std::string &filename,
                        const FileKeySource &source, KeyFileText &file,
                        std::string &error);

// The two steps of read_key_file_text, for a caller that has the file key
// already: the file's bytes, and then, for a container, the plaintext.
bool read_key_file_bytes(const std::string &filename, KeyFileText &file,
                         std::string &error);
bool open_key_file_text(const std::string &filename, std::string_view key,
                        KeyFileText &file, std::string &error);

// The keys of a text, read by the plugin's parser into `store`. False when
// the parser refuses the text; its report, naming `name`, is then in the
// host's error log, and on stderr too when `echo`.
bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store, bool echo);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_FILE_TEXT_H
