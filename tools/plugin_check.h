// The server's own answer: a key file loaded by the real keldra.so in
// minihost, with the reports the host's log would show.
#ifndef KELDRA_TOOLS_PLUGIN_CHECK_H
#define KELDRA_TOOLS_PLUGIN_CHECK_H

#include <string>
#include <vector>

#include "minihost/served_keys.h"

namespace keldra_keys {

struct LoadSettings {
  std::string plugin; // path of keldra.so; empty for the default
  std::string filename;
  std::string filekey;
  std::string algorithm = "aes_cbc";
};

struct LoadOutcome {
  std::string plugin_path; // the keldra.so that answered
  bool plugin_opened = false;
  bool accepted = false;
  std::vector<std::string> log_lines;     // as the host's log shows them
  std::vector<minihost::ServedKey> keys;  // what the plugin serves
};

// The keldra.so installed beside this tool, or the one of its build tree.
std::string default_plugin_path();

// Loads the key file as a server would. Each report's log line is also
// written to stderr as it comes when `echo` is set. A plugin that cannot be
// opened is said on stderr. When the plugin accepts the file, the ids that
// the file's text names, read by the plugin's own parser, are asked of the
// plugin one by one: the host's interface cannot list keys.
LoadOutcome load_through_plugin(const LoadSettings &settings, bool echo);

// Warns on stderr when `path` is not a regular file or when its group or
// others may read it.
void warn_about_permissions(const std::string &what, const std::string &path);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_PLUGIN_CHECK_H
