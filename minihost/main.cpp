// minihost: loads a key management plugin the way a server does, starts it
// with the given settings and shows what the server sees of it. Key bytes are
// never shown.
//
//   minihost --plugin build/keldra.so --set filename=examples/keys.txt
//            [--set filekey=FILE:path] [--set encryption_algorithm=aes_ctr]
//            [--roundtrip]
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/plugin_interface.h"
#include "minihost/error_log.h"
#include "minihost/key_survey.h"
#include "minihost/plugin_loader.h"
#include "minihost/roundtrip.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: minihost --plugin PATH [--set NAME=VALUE]... "
               "[--roundtrip]\n");
  return 2;
}

// Reads each value through the pointer in its setting record, so it prints what the plugin itself
// will read: the default that load() stored, or the value a later set() put in its place.
void show_plugin(minihost::Plugin &plugin) {
  const PluginDescriptor &d = plugin.descriptor();
  std::printf("plugin:      %s %s (version 0x%04X)\n", d.name, d.version_text,
              d.version);
  std::printf("description: %s\n", d.description);
  std::printf("settings:\n");
  for (void *record : plugin.setting_records()) {
    if (minihost::setting_type(record) == SETTING_TYPE_TEXT) {
      auto *text = static_cast<TextSetting *>(record);
      // The file key is a secret unless it names the file that holds it.
      const char *value = *text->variable;
      // The prefix test is case-sensitive, so "file:key.txt" is hidden as a secret. An empty value
      // is printed as it is, which lets an unset key be told from a hidden one.
      const bool secret = std::strcmp(text->name, "filekey") == 0 &&
                          std::strncmp(value, "FILE:", 5) != 0 &&
                          *value != '\0';
      std::printf("  %-21s %s\n", text->name, secret ? "(set, not shown)"
                                                     : value);
    } else {
      auto *choice = static_cast<EnumSetting *>(record);
      // An enumeration variable holds an index into its names. An index at or past the count
      // prints "?" instead of reading beyond the array.
      const unsigned long v = *choice->variable;
      std::printf("  %-21s %s\n", choice->name,
                  v < choice->names->count ? choice->names->names[v] : "?");
    }
  }
}

} // namespace

// Exits with 2 for a bad command line or a refused setting, and with 1 when loading, starting or a
// round trip fails.
int main(int argc, char **argv) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> settings;
  bool roundtrip = false;
  // Settings are only collected here, because --set may come before --plugin and needs a loaded
  // plugin. An option that lacks its value fails the i + 1 test and ends in usage().
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--set" && i + 1 < argc) {
      const std::string pair = argv[++i];
      // Splits at the first '=', so "filename=a=b" gives the name "filename" and the value "a=b".
      // "filekey=" is accepted and sets an empty text.
      const size_t eq = pair.find('=');
      if (eq == std::string::npos)
        return usage();
      settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--roundtrip") {
      roundtrip = true;
    } else {
      return usage();
    }
  }
  if (path.empty())
    return usage();

  minihost::echo_reports_to(stderr);
  std::string error;
  // Declared before the plugin so that it is destroyed after it: the plugin is loaded with this
  // object's services.
  minihost::DecryptedIdsSurvey survey;
  auto plugin = minihost::Plugin::load(path, error, survey.services());
  if (!plugin) {
    std::fprintf(stderr, "minihost: %s\n", error.c_str());
    return 1;
  }
  std::string filename;
  // Applied in command-line order before init(), so the last of several values for one setting
  // wins.
  for (const auto &[name, value] : settings) {
    if (!plugin->set(name, value, error)) {
      std::fprintf(stderr, "minihost: %s\n", error.c_str());
      return 2;
    }
    if (name == "filename")
      filename = value;
  }
  show_plugin(*plugin);

  if (plugin->init() != 0) {
    std::fprintf(stderr, "minihost: the plugin failed to start\n");
    return 1;
  }
  // The host interface cannot list keys: the plugin is asked about every id
  // the key file names.
  const auto keys = minihost::served_keys(
      plugin->encryption(), minihost::ids_of_key_file(filename, survey));
  std::printf("keys served: %zu (ids %s)\n", keys.size(),
              minihost::id_ranges(keys).c_str());
  for (const auto &key : keys)
    std::printf("  key %-10u %3u bits, version %u\n", key.id, key.length * 8,
                plugin->encryption().get_latest_key_version(key.id));

  int status = 0;
  if (roundtrip) {
    // Replaces the algorithm chosen with --set. A failure in the first round does not stop the
    // second, and status stays 1 once set.
    for (const char *algorithm : {"aes_cbc", "aes_ctr"}) {
      plugin->set("encryption_algorithm", algorithm, error);
      std::string report;
      if (!minihost::roundtrip_page(plugin->encryption(), 1, report))
        status = 1;
      std::printf("%-8s %s\n", algorithm, report.c_str());
    }
  }
  plugin->deinit();
  return status;
}
