// A key file as the tool works on it: its bytes, whether they are a
// container, the file key, and the text, in wiping memory throughout; and the
// text read by the plugin's own parser.
#ifndef KELDRA_TOOLS_KEY_FILE_TEXT_H
#define KELDRA_TOOLS_KEY_FILE_TEXT_H

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "keyfile/secret_string.h"

namespace keldra_keys {

struct KeyFileText {
  bool encrypted = false;
  keyfile::SecretString file_key; // empty for a plain file
  keyfile::SecretString text;     // the plaintext
};

// Reads the key file at `filename` and, when it is a container, decrypts it
// with the file key that `filekey_setting` stands for. False with a message.
bool read_key_file_text(const std::string &filename,
                        const std::string &filekey_setting, KeyFileText &file,
                        std::string &error);

// The keys of a text, read by the plugin's parser into `store`. False when
// the parser refuses the text; its report, naming `name`, is then in the
// host's error log.
bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_FILE_TEXT_H
