// add: one new random key in an existing key file, keeping its encryption.
#include <algorithm>
#include <cstdio>
#include <openssl/rand.h>

#include "minihost/container.h"
#include "minihost/key_survey.h"
#include "tools/commands.h"
#include "tools/key_text.h"
#include "tools/safe_file.h"

namespace keldra_keys {

int run_add(const AddOptions &options) {
  const LoadSettings &settings = options.settings;
  std::string error;
  minihost::SecretString bytes, key, text;
  if (!minihost::read_whole_file(settings.filename, bytes.value(), error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  const bool encrypted = minihost::is_container(bytes.value());
  if (encrypted) {
    if (!minihost::resolve_file_key(settings.filekey, key, error)) {
      std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
      return EXIT_REFUSED;
    }
    auto opened = minihost::open_container(bytes.value(), key.value());
    if (!opened) {
      std::fprintf(stderr, "keldra-keys: can't decrypt '%s': wrong file "
                   "key?\n", settings.filename.c_str());
      return EXIT_REFUSED;
    }
    text = std::move(*opened);
  } else {
    text = std::move(bytes);
  }

  const std::vector<uint32_t> ids = minihost::ids_named_in(text.value());
  uint32_t id = options.id;
  if (id == 0) {
    if (!ids.empty() && ids.back() == 0xFFFFFFFFu) {
      std::fprintf(stderr, "keldra-keys: the largest key id is taken; give "
                   "one with --id\n");
      return EXIT_USAGE;
    }
    id = ids.empty() ? 1 : ids.back() + 1;
  } else if (std::binary_search(ids.begin(), ids.end(), id)) {
    std::fprintf(stderr, "keldra-keys: key id %u is in the file already; a "
                 "key is never replaced by add\n", id);
    return EXIT_REFUSED;
  }

  minihost::SecretString line;
  if (!key_line(id, options.bits, line)) {
    std::fprintf(stderr, "keldra-keys: the random source failed\n");
    return EXIT_REFUSED;
  }
  std::string &t = text.value();
  t.reserve(t.size() + 1 + line.value().size());
  if (!t.empty() && t.back() != '\n')
    t += '\n';
  t += line.value();

  minihost::SecretString written;
  if (encrypted) {
    unsigned char salt[minihost::SALT_LENGTH];
    if (RAND_bytes(salt, sizeof salt) != 1) {
      std::fprintf(stderr, "keldra-keys: the random source failed\n");
      return EXIT_REFUSED;
    }
    written = minihost::SecretString(
        minihost::seal_container(t, key.value(), salt));
  } else {
    written.value() = t;
  }

  // The new file must load as the server loads it before it takes the old
  // one's place.
  SafeFile file(settings.filename);
  if (!file.write(written.value(), error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  LoadSettings check = settings;
  check.filename = file.temporary_path();
  if (!load_through_plugin(check, true).accepted) {
    std::fprintf(stderr, "keldra-keys: the key file would not load with the "
                 "new key; '%s' is unchanged\n", settings.filename.c_str());
    return EXIT_REFUSED;
  }
  if (!file.commit(error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  std::fprintf(stderr, "keldra-keys: added key %u (%u bits) to '%s'\n", id,
               options.bits, settings.filename.c_str());
  return EXIT_OK;
}

} // namespace keldra_keys
