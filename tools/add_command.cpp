// add: one new random key in an existing key file, keeping its encryption.
#include <cstdio>

#include "keyfile/container.h"
#include "keyfile/safe_write.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/key_text.h"
#include "minihost/error_log.h"

namespace keldra_keys {

int run_add(const AddOptions &options) {
  const LoadSettings &settings = options.settings;
  std::string error;
  KeyFileText file;
  if (!read_key_file_text(settings.filename, settings.filekey, file, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  keldra::KeyStore store;
  minihost::echo_reports_to(stderr);
  const bool parsed =
      parse_key_text(file.text.view(), settings.filename, store);
  minihost::echo_reports_to(nullptr);
  if (!parsed) {
    std::fprintf(stderr, "keldra-keys: '%s' is not a key file the server "
                 "accepts; nothing was written\n", settings.filename.c_str());
    return EXIT_REFUSED;
  }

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
    std::fprintf(stderr, "keldra-keys: key id %u is in the file already; a "
                 "key is never replaced by add\n", id);
    return EXIT_REFUSED;
  }

  keyfile::SecretString line;
  if (!key_line(id, options.bits, line)) {
    std::fprintf(stderr, "keldra-keys: the random source failed\n");
    return EXIT_REFUSED;
  }
  keyfile::SecureString &t = file.text.value();
  if (!t.empty() && t.back() != '\n')
    t += '\n';
  t += line.value();

  keyfile::SecretString written;
  if (file.encrypted) {
    std::string sealed;
    if (!keyfile::seal_container_fresh(t, file.file_key.view(), sealed)) {
      std::fprintf(stderr, "keldra-keys: the random source failed\n");
      return EXIT_REFUSED;
    }
    written = keyfile::SecretString(sealed);
  } else {
    written = std::move(file.text);
  }

  // The new file must load as the server loads it before it takes the old
  // one's place.
  keyfile::SafeFile out(settings.filename);
  if (!out.write(written.view(), error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  LoadSettings check = settings;
  check.filename = out.temporary_path();
  if (!load_through_plugin(check, true).accepted) {
    std::fprintf(stderr, "keldra-keys: the key file would not load with the "
                 "new key; '%s' is unchanged\n", settings.filename.c_str());
    return EXIT_REFUSED;
  }
  if (!out.commit(error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  std::fprintf(stderr, "keldra-keys: added key %u (%u bits) to '%s'\n", id,
               options.bits, settings.filename.c_str());
  return EXIT_OK;
}

} // namespace keldra_keys
