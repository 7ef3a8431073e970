#include "tools/key_file_text.h"

#include "core/parser.h"
#include "keyfile/container.h"
#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"

namespace keldra_keys {

bool read_key_file_text(const std::string &filename,
                        const std::string &filekey_setting, KeyFileText &file,
                        std::string &error) {
  keyfile::SecretString bytes;
  if (!keyfile::read_whole_file(filename, bytes, error))
    return false;
  file.encrypted = keyfile::is_container(bytes.view());
  if (!file.encrypted) {
    file.text = std::move(bytes);
    return true;
  }
  if (!keyfile::resolve_file_key(filekey_setting, file.file_key, error))
    return false;
  auto opened = keyfile::open_container(bytes.view(), file.file_key.view());
  if (!opened) {
    error = "can't decrypt '" + filename + "': wrong file key?";
    return false;
  }
  file.text = std::move(*opened);
  return true;
}

bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store) {
  keldra::Parser parser(name.c_str(), "");
  return !parser.parse_text(&store, text.data(), text.size());
}

} // namespace keldra_keys
