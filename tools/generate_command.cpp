// generate and generate-filekey: new random keys and file keys.
#include <cstdio>

#include "tools/commands.h"
#include "tools/key_text.h"
#include "keyfile/safe_write.h"

namespace keldra_keys {

int write_new_file(const std::string &path, std::string_view bytes,
                   bool force) {
  if (!force && keyfile::exists(path)) {
    std::fprintf(stderr,
                 "keldra-keys: '%s' exists; it is kept (--force replaces it)\n",
                 path.c_str());
    return EXIT_REFUSED;
  }
  keyfile::SafeFile file(path);
  std::string error;
  if (!file.write(bytes, error) || !file.commit(error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  return EXIT_OK;
}

namespace {

int emit(const std::string &out, std::string_view bytes, bool force) {
  if (!out.empty())
    return write_new_file(out, bytes, force);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_REFUSED;
}

} // namespace

int run_generate(const GenerateOptions &options) {
  std::vector<uint32_t> ids;
  std::string error;
  if (!parse_id_list(options.ids, ids, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (ids.empty() || ids.front() != 1)
    std::fprintf(stderr, "keldra-keys: warning: the ids lack the system key, "
                 "id 1, which the server requires\n");
  keyfile::SecretString text(generated_header());
  // Room for every line at once: a string that grows leaves copies of its
  // keys behind in the memory it gives up.
  text.value().reserve(text.value().size() + ids.size() * (12 + options.bits / 4));
  keyfile::SecretString line;
  for (uint32_t id : ids) {
    if (!key_line(id, options.bits, line)) {
      std::fprintf(stderr, "keldra-keys: the random source failed\n");
      return EXIT_REFUSED;
    }
    text.value() += line.value();
  }
  return emit(options.out, text.view(), options.force);
}

int run_generate_filekey(const std::string &out, bool force) {
  keyfile::SecretString key;
  if (!random_hex(32, key)) {
    std::fprintf(stderr, "keldra-keys: the random source failed\n");
    return EXIT_REFUSED;
  }
  key.value() += '\n';
  return emit(out, key.view(), force);
}

} // namespace keldra_keys
