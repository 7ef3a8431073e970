// check and list: the server's answer about a key file.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/commands.h"

namespace keldra_keys {

namespace {

void warn_about_files(const LoadSettings &settings) {
  warn_about_permissions("key file", settings.filename);
  if (settings.filekey.compare(0, 5, "FILE:") == 0)
    warn_about_permissions("file-key file", settings.filekey.substr(5));
}

} // namespace

int run_check(const LoadSettings &settings) {
  warn_about_files(settings);
  const LoadOutcome outcome = load_through_plugin(settings, true);
  if (!outcome.plugin_opened)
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
  std::printf("accepted: %zu keys\n", outcome.keys.size());
  std::printf("ids: %s\n", minihost::id_ranges(outcome.keys).c_str());
  std::printf("lengths: %s bits\n", lengths.c_str());
  std::printf("system key (id 1): %s\n", system_key ? "present" : "missing");
  return EXIT_OK;
}

int run_list(const LoadSettings &settings) {
  const LoadOutcome outcome = load_through_plugin(settings, true);
  if (!outcome.plugin_opened || !outcome.accepted)
    return EXIT_REFUSED;
  std::printf("%10s  %s\n", "key id", "bits");
  for (const auto &key : outcome.keys)
    std::printf("%10u  %u\n", key.id, key.length * 8);
  return EXIT_OK;
}

} // namespace keldra_keys
