// check and list: the server's answer about a key file.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

namespace {

void warn_about_files(const KeyFileOptions &options) {
  warn_about_permissions("key file", options.filename);
  const FileKeySource &source = options.filekey;
  if (keyfile::names_file_key_file(source.filekey))
    warn_about_permissions("file-key file", source.filekey.substr(5));
  else if (!source.file.empty() && source.file != "-")
    warn_about_permissions("file-key file", source.file);
}

// The plugin's verdict on the file, with the keys it serves among the ids
// that the text names. Null after a refusal that has been said.
bool load(const KeyFileOptions &options, LoadOutcome &outcome) {
  KeyFileText file;
  std::string error;
  if (!read_key_file_text(options.filename, options.filekey, file, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return false;
  }
  // The tool reads the text as the plugin will; the plugin's own reports
  // are the ones shown.
  keldra::KeyStore store;
  parse_key_text(file.text.view(), options.filename, store, false);
  std::vector<uint32_t> ids;
  for (const keldra::keyentry &entry : store)
    ids.push_back(entry.id);

  LoadSettings settings{options.plugin, options.filename,
                        file.file_key.setting(), options.algorithm};
  outcome = load_through_plugin(settings, ids, true);
  if (!outcome.plugin_opened)
    return false;
  // What was listed must be what the plugin loaded.
  keyfile::SecretString again;
  if (!keyfile::read_whole_file(options.filename, again, error) ||
      again.view() != file.bytes.view()) {
    std::fprintf(stderr, "keldra-keys: '%s' changed while it was checked; "
                 "check it again\n", options.filename.c_str());
    return false;
  }
  return true;
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

int run_check(const KeyFileOptions &options) {
  warn_about_files(options);
  LoadOutcome outcome;
  if (!load(options, outcome))
    return EXIT_REFUSED;
  if (!outcome.accepted) {
    std::printf("refused: the server would not start with this key file\n");
    return EXIT_REFUSED;
  }
  // A few lengths among thousands of keys.
  std::vector<unsigned int> bits;
  bool system_key = false;
  for (const auto &key : outcome.keys) {
    if (std::find(bits.begin(), bits.end(), key.length * 8) == bits.end())
      bits.push_back(key.length * 8);
    system_key = system_key || key.id == 1;
  }
  std::sort(bits.begin(), bits.end());
  std::string lengths;
  for (unsigned int b : bits)
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(b);
  std::printf("plugin: %s\n", outcome.plugin_path.c_str());
  std::printf("accepted: %s\n",
              plural(outcome.keys.size(), "key", "keys").c_str());
  std::printf("ids: %s\n", minihost::id_ranges(outcome.keys).c_str());
  std::printf("lengths: %s bits\n", lengths.c_str());
  std::printf("system key (id 1): %s\n", system_key ? "present" : "missing");
  return EXIT_OK;
}

int run_list(const KeyFileOptions &options) {
  LoadOutcome outcome;
  if (!load(options, outcome) || !outcome.accepted)
    return EXIT_REFUSED;
  std::printf("%10s  %s\n", "key id", "bits");
  for (const auto &key : outcome.keys)
    std::printf("%10u  %u\n", key.id, key.length * 8);
  return EXIT_OK;
}

} // namespace keldra_keys
