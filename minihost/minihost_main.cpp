// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// minihost: loads a key management plugin the way a server does, starts it
// with the given settings and shows what the server sees of it. Key bytes are
// never shown.
//
//   minihost --plugin build/keldra.so --set filename=examples/keys.txt
//            [--set filekey=FILE:path] [--set encryption_algorithm=aes_ctr]
//            [--ids FIRST-LAST] [--roundtrip] [--hold]
//
// A host cannot list a plugin's keys: like a server, minihost asks for the
// ids it wants, by default 1 to 1000. With --hold it then says "holding" on
// standard output and keeps the plugin started until its standard input
// ends, so that the host can be looked at (its /proc entries, a core dump)
// as a server with the plugin loaded.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/plugin_interface.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"
#include "minihost/roundtrip.h"
#include "minihost/served_keys.h"

namespace {

constexpr char USAGE[] = "usage: minihost --plugin PATH [--set NAME=VALUE]... "
                        "[--ids FIRST-LAST] [--roundtrip] [--hold]\n";

int usage() {
  std::fputs(USAGE, stderr);
  return 2;
}

// "FIRST-LAST", each an id from 1 to 4294967295.
bool parse_id_range(const std::string &text, uint32_t &first, uint32_t &last) {
  unsigned long long a = 0, b = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu-%llu%n", &a, &b, &used) != 2 ||
      used != static_cast<int>(text.size()) || a < 1 || b < a ||
      b > 0xFFFFFFFFull)
    return false;
  first = static_cast<uint32_t>(a);
  last = static_cast<uint32_t>(b);
  return true;
}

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
      const bool secret = std::strcmp(text->name, "filekey") == 0 &&
                          std::strncmp(value, "FILE:", 5) != 0 &&
                          *value != '\0';
      std::printf("  %-21s %s\n", text->name, secret ? "(set, not shown)"
                                                     : value);
    } else {
      auto *choice = static_cast<EnumSetting *>(record);
      const unsigned long v = *choice->variable;
      std::printf("  %-21s %s\n", choice->name,
                  v < choice->names->count ? choice->names->names[v] : "?");
    }
  }
}

// What the command line asks for.
struct Invocation {
  std::string path;
  std::vector<std::pair<std::string, std::string>> settings;
  bool roundtrip = false;
  bool hold = false;
  uint32_t first_id = 1, last_id = 1000;
};

// Reads the command line into `asked`: -1 to go on, else the exit status
// (0 after --help or --version).
int read_arguments(int argc, char **argv, Invocation &asked) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("minihost %s\n", KELDRA_VERSION);
      return 0;
    }
    if (arg == "--ids" && i + 1 < argc) {
      if (!parse_id_range(argv[++i], asked.first_id, asked.last_id))
        return usage();
    } else if (arg == "--plugin" && i + 1 < argc) {
      asked.path = argv[++i];
    } else if (arg == "--set" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const size_t eq = pair.find('=');
      if (eq == std::string::npos)
        return usage();
      asked.settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--roundtrip") {
      asked.roundtrip = true;
    } else if (arg == "--hold") {
      asked.hold = true;
    } else {
      return usage();
    }
  }
  return asked.path.empty() ? usage() : -1;
}

} // namespace

int main(int argc, char **argv) {
  Invocation asked;
  if (const int status = read_arguments(argc, argv, asked); status >= 0)
    return status;
  const std::string &path = asked.path;
  const auto &settings = asked.settings;
  const bool roundtrip = asked.roundtrip, hold = asked.hold;
  const uint32_t first_id = asked.first_id, last_id = asked.last_id;

  minihost::echo_reports_to(stderr);
  std::string error;
  auto plugin = minihost::Plugin::load(path, error);
  if (!plugin) {
    std::fprintf(stderr, "minihost: %s\n", error.c_str());
    return 1;
  }
  for (const auto &[name, value] : settings) {
    if (!plugin->set(name, value, error)) {
      std::fprintf(stderr, "minihost: %s\n", error.c_str());
      return 2;
    }
  }
  show_plugin(*plugin);

  if (plugin->init() != 0) {
    std::fprintf(stderr, "minihost: the plugin failed to start\n");
    return 1;
  }
  const auto keys =
      minihost::served_keys_between(plugin->encryption(), first_id, last_id);
  std::printf("keys served among ids %u-%u: %zu (ids %s)\n", first_id,
              last_id, keys.size(), minihost::id_ranges(keys).c_str());
  for (const auto &key : keys)
    std::printf("  key %-10u %3u bits, version %u\n", key.id, key.length * 8,
                plugin->encryption().get_latest_key_version(key.id));

  int status = 0;
  if (roundtrip) {
    for (const char *algorithm : {"aes_cbc", "aes_ctr"}) {
      plugin->set("encryption_algorithm", algorithm, error);
      std::string report;
      if (!minihost::roundtrip_page(plugin->encryption(), 1, report))
        status = 1;
      std::printf("%-8s %s\n", algorithm, report.c_str());
    }
  }
  if (hold) {
    std::printf("holding\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
  }
  plugin->deinit();
  return status;
}
