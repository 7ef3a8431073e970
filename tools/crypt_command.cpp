// encrypt and decrypt: the salted AES-256-CBC container the plugin reads.
#include <cstdio>

#include "keyfile/container.h"
#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"

namespace keldra_keys {

namespace {

// Below this the file key is weak against guessing: the container's key is
// derived from it by one SHA-1 pass.
constexpr size_t STRONG_FILE_KEY = 20;

bool file_key_of(const std::string &setting, keyfile::SecretString &key) {
  std::string error;
  if (!keyfile::resolve_file_key(setting, key, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return false;
  }
  return true;
}

} // namespace

int run_encrypt(const CryptOptions &options) {
  // The text must be a key file the server accepts before it is sealed.
  LoadSettings plain;
  plain.plugin = options.plugin;
  plain.filename = options.in;
  const LoadOutcome checked = load_through_plugin(plain, true);
  if (!checked.accepted) {
    std::fprintf(stderr, "keldra-keys: '%s' is not a key file the server "
                 "accepts; nothing was written\n", options.in.c_str());
    return EXIT_REFUSED;
  }

  keyfile::SecretString key, text;
  std::string error;
  if (!file_key_of(options.filekey, key))
    return EXIT_REFUSED;
  if (key.value().empty())
    std::fprintf(stderr, "keldra-keys: warning: the file key is empty\n");
  else if (key.value().size() < STRONG_FILE_KEY)
    std::fprintf(stderr,
                 "keldra-keys: warning: the file key is %zu bytes; with "
                 "fewer than %zu it can be guessed (generate-filekey makes a "
                 "strong one)\n",
                 key.value().size(), STRONG_FILE_KEY);
  if (!keyfile::read_whole_file(options.in, text, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  std::string sealed;
  if (!keyfile::seal_container_fresh(text.view(), key.view(), sealed)) {
    std::fprintf(stderr, "keldra-keys: the random source failed\n");
    return EXIT_REFUSED;
  }
  if (sealed.size() > 1048576)
    std::fprintf(stderr, "keldra-keys: warning: the encrypted file is %zu "
                 "bytes, over the 1048576 the server reads\n", sealed.size());
  return write_new_file(options.out, sealed, options.force);
}

int run_decrypt(const CryptOptions &options) {
  keyfile::SecretString key, bytes;
  std::string error;
  if (!file_key_of(options.filekey, key))
    return EXIT_REFUSED;
  if (!keyfile::read_whole_file(options.in, bytes, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  if (!keyfile::is_container(bytes.view())) {
    std::fprintf(stderr, "keldra-keys: '%s' is not an encrypted key file\n",
                 options.in.c_str());
    return EXIT_REFUSED;
  }
  auto text = keyfile::open_container(bytes.view(), key.view());
  if (!text) {
    std::fprintf(stderr, "keldra-keys: can't decrypt '%s': wrong file key?\n",
                 options.in.c_str());
    return EXIT_REFUSED;
  }
  return write_new_file(options.out, text->view(), options.force);
}

} // namespace keldra_keys
