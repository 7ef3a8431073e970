// generate and generate-filekey: new random keys and file keys.
#include <cstdio>
#include <unistd.h>

#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/key_metadata.h"
#include "tools/key_text.h"

namespace keldra_keys {

int run_generate(const GenerateOptions &options) {
  std::vector<uint32_t> ids;
  std::string error;
  if (!parse_id_list(options.ids, ids, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (ids.empty() || ids.front() != 1) {
    std::fprintf(stderr, "keldra-keys: the ids lack the system key, id 1, "
                 "without which the server does not start; nothing was "
                 "written\n");
    return EXIT_REFUSED;
  }
  // The text lives in wiping memory throughout: each growth wipes the
  // block it leaves.
  if (!valid_label(options.label, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  keyfile::SecretString text(generated_header());
  keyfile::SecretString line;
  for (uint32_t id : ids) {
    if (!key_line(id, options.bits, line)) {
      std::fprintf(stderr, "keldra-keys: the random source failed\n");
      return EXIT_REFUSED;
    }
    text.value() += metadata_line(id, options.label);
    text.value() += line.value();
  }
  keldra::KeyStore expected;
  if (!parse_key_text(text.view(), "the generated text", expected, true))
    return EXIT_REFUSED;
  // New keys go to a terminal only when standard output was asked for.
  if (options.out.empty() && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "keldra-keys: the new keys would be shown on the "
                 "terminal; give --out a file, or --out - to see them\n");
    return EXIT_USAGE;
  }
  const std::string out = options.out.empty() ? "-" : options.out;
  Output output{out, options.force, options.owner, options.plugin};
  return write_key_file(output, text.view(), FileKey(), expected);
}

int run_generate_filekey(const FileKeyOutOptions &options) {
  keyfile::SecretString key;
  if (!random_hex(32, key)) {
    std::fprintf(stderr, "keldra-keys: the random source failed\n");
    return EXIT_REFUSED;
  }
  key.value() += '\n';
  if (options.out.empty() && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "keldra-keys: the new file key would be shown on the "
                 "terminal; give --out a file, or --out - to see it\n");
    return EXIT_USAGE;
  }
  Output output{options.out.empty() ? "-" : options.out, false, options.owner,
                ""};
  return write_file_key(output, key.view());
}

} // namespace keldra_keys
