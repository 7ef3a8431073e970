// add: one new random key in an existing key file, keeping its encryption,
// its owner and its mode.
#include <cstdio>

#include "keyfile/container.h"
#include "keyfile/safe_write.h"
#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/key_text.h"

namespace keldra_keys {

namespace {
int refuse(const std::string &message) {
  std::fprintf(stderr, "keldra-keys: %s\n", message.c_str());
  return EXIT_REFUSED;
}
} // namespace

int run_add(const AddOptions &options) {
  const KeyFileOptions &file = options.file;
  std::string error;
  // The lock first, then the file read under it: no other keldra-keys can
  // change it between this read and the rename.
  keyfile::SafeWrite write;
  if (!write.begin(file.filename, error))
    return refuse(error);
  for (const std::string &notice : write.notices())
    std::fprintf(stderr, "keldra-keys: %s\n", notice.c_str());
  if (!write.existing())
    return refuse("there is no key file '" + write.target() + "' to add to");

  KeyFileText current;
  if (!read_key_file_text(write.target(), file.filekey, current, error))
    return refuse(error);
  if (!current.encrypted && file.filekey.given())
    return refuse("'" + write.target() + "' is not encrypted and takes no "
                  "file key; nothing was written");
  keldra::KeyStore store;
  if (!parse_key_text(current.text.view(), write.target(), store, true))
    return refuse("'" + write.target() + "' is not a key file the server "
                  "accepts; nothing was written");

  uint32_t id = options.id;
  if (id == 0) {
    const uint32_t largest = (store.end() - 1)->id;
    if (largest == 0xFFFFFFFFu) {
      std::fprintf(stderr, "keldra-keys: the largest key id is taken; give "
                   "one with --id\n");
      return EXIT_USAGE;
    }
    id = largest + 1;
  } else if (store.is_present(id)) {
    return refuse("key id " + std::to_string(id) +
                  " is in the file already; a key is never replaced by add");
  }

  keyfile::SecretString line;
  if (!key_line(id, options.bits, line))
    return refuse("the random source failed");
  keyfile::SecureString &text = current.text.value();
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += line.value();

  // What the result must serve: every key it had, and the new one.
  keldra::KeyStore expected;
  if (!parse_key_text(text, write.target(), expected, true) ||
      !expected.is_present(id))
    return refuse("the new key would not be read by the server; nothing was "
                  "written");

  int status;
  if (current.encrypted) {
    std::string sealed;
    if (!keyfile::seal_container_fresh(text, current.file_key.key().view(),
                                       sealed))
      return refuse("the random source failed");
    status = replace_key_file(write, sealed, current.file_key, expected,
                              file.plugin);
  } else {
    status = replace_key_file(write, text, current.file_key, expected,
                              file.plugin);
  }
  if (status == EXIT_OK)
    std::fprintf(stderr, "keldra-keys: added key %u (%u bits) to '%s'\n", id,
                 options.bits, write.target().c_str());
  return status;
}

} // namespace keldra_keys
