// add: one new random key in an existing key file, keeping its encryption,
// its owner and its mode.
#include <cstdio>

#include "tools/commands.h"
#include "tools/key_file_change.h"
#include "tools/key_metadata.h"
#include "tools/key_text.h"

namespace keldra_keys {

int run_add(const AddOptions &options) {
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const keldra::KeyStore &keys = change.keys;
  uint32_t id = options.id;
  if (id == 0) {
    const uint32_t largest = (keys.end() - 1)->id;
    if (largest == 0xFFFFFFFFu) {
      std::fprintf(stderr, "keldra-keys: the largest key id is taken; give "
                   "one with --id\n");
      return EXIT_USAGE;
    }
    id = largest + 1;
  } else if (keys.is_present(id)) {
    return refuse("key id " + std::to_string(id) +
                  " is in the file already; a key is never replaced by add");
  }

  std::string error;
  if (!valid_label(options.label, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  keyfile::SecretString line;
  if (!key_line(id, options.bits, line))
    return refuse("the random source failed");
  keyfile::SecureString &text = change.current.text.value();
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += metadata_line(id, options.label);
  text += line.value();
  // A line after a NUL would be written and never read.
  keldra::KeyStore after;
  if (!parse_key_text(text, change.write.target(), after, false) ||
      !after.is_present(id))
    return refuse("the new key would not be read by the server; nothing was "
                  "written");

  const int status =
      finish_change(change, text, change.current.file_key,
                    change.current.encrypted, options.file.plugin);
  if (status == EXIT_OK)
    std::fprintf(stderr, "keldra-keys: added key %u (%u bits) to '%s'\n", id,
                 options.bits, change.write.target().c_str());
  return status;
}

} // namespace keldra_keys
