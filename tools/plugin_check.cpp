/*
 * Answers questions about a key file by loading the plugin into this process through minihost and
 * starting it with the given settings. Both load_through_plugin and serves_exactly go through
 * start(), which finds the plugin, sets it up, runs its init and records the result in a
 * LoadOutcome; keys are asked for only after init succeeded and before deinit. permission_warnings
 * stands apart: it looks at the file's type, mode and owner without the plugin.
 */
#include "tools/plugin_check.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/secure_memory.h"
#include "keyfile/safe_write.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace keldra_keys {

// An absolute KELDRA_PLUGIN_DIR is used as it is; a relative one is taken from the folder above
// the executable's. With "lib/keldra" and /usr/bin/keldra-keys the result is
// /usr/bin/../lib/keldra/keldra.so.
std::string installed_plugin_path() {
  const std::string folder = KELDRA_PLUGIN_DIR;
  if (!folder.empty() && folder[0] == '/')
    return folder + "/keldra.so";
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return "";
  self[n] = '\0';
  std::string bin(self);
  bin.erase(bin.rfind('/'));
  return bin + "/../" + folder + "/keldra.so";
}

namespace {

// The plugin loaded and started with the settings, or null with the reason
// said. Reports are echoed while it starts.
std::unique_ptr<minihost::Plugin> start(const LoadSettings &settings,
                                        bool echo, LoadOutcome &outcome) {
  // A name without a slash would send the loader searching the system's
  // library folders: a plugin named here is always a path.
  std::string path =
      settings.plugin.empty() ? installed_plugin_path() : settings.plugin;
  if (path.find('/') == std::string::npos)
    path = "./" + path;
  // Set before the first check, so that the outcome names the path even when nothing could be
  // loaded.
  outcome.plugin_path = path;
  if (access(path.c_str(), F_OK) != 0) {
    std::fprintf(stderr,
                 "keldra-keys: there is no keldra.so at '%s', where it is "
                 "installed with this tool; name one with --plugin\n",
                 path.c_str());
    return nullptr;
  }
  std::string error;
  auto plugin = minihost::Plugin::load(path, error);
  if (!plugin) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return nullptr;
  }
  // Stays true if a setting or init fails below, which lets a caller tell a plugin that did not
  // open from one that refused the file.
  outcome.plugin_opened = true;
  if (!plugin->set("filename", settings.filename, error) ||
      !plugin->set("filekey", settings.filekey, error) ||
      !plugin->set("encryption_algorithm", settings.algorithm, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return nullptr;
  }
  // minihost holds the reports outside the plugin object: without this, those of an earlier start
  // would end up in this outcome's log_lines.
  minihost::clear_reports();
  minihost::echo_reports_to(echo ? stderr : nullptr);
  // A refusal by init still returns the plugin, not null, so callers must look at `accepted` as
  // well.
  outcome.accepted = plugin->init() == 0;
  minihost::echo_reports_to(nullptr);
  for (const auto &report : minihost::reports())
    outcome.log_lines.push_back(report.line);
  return plugin;
}

} // namespace

LoadOutcome load_through_plugin(const LoadSettings &settings,
                                const std::vector<uint32_t> &ids, bool echo) {
  LoadOutcome outcome;
  auto plugin = start(settings, echo, outcome);
  // Keys are read while the plugin is still running; after a refusal the list stays empty and
  // log_lines holds the reports.
  if (plugin && outcome.accepted)
    outcome.keys = minihost::served_keys(plugin->encryption(), ids);
  if (plugin)
    plugin->deinit();
  return outcome;
}

bool serves_exactly(const LoadSettings &settings,
                    const keldra::KeyStore &expected, std::string &why) {
  LoadOutcome outcome;
  auto plugin = start(settings, true, outcome);
  // The detail has already gone to stderr, from start() or as an echoed report, so `why` gives
  // only the conclusion.
  if (!plugin || !outcome.accepted) {
    why = "the server would refuse it";
    return false;
  }
  bool same = true;
  unsigned char key[keldra::MAX_KEY_LENGTH];
  keldra::ScopedWipe wipe_key(key, sizeof key);
  for (const keldra::keyentry &entry : expected) {
    // Goes in as the buffer's size and comes back as the key's length, so it is reset for each
    // entry: left at 16 after a short key, it would offer too little room for one of 32.
    unsigned int length = sizeof key;
    // Lengths are compared before the bytes, so memcmp runs only on keys of equal length.
    if (plugin->encryption().get_key(entry.id, 1, key, &length) != 0 ||
        length != entry.length || memcmp(key, entry.key, length) != 0) {
      why = "the server would not serve key " + std::to_string(entry.id) +
            " as it should";
      same = false;
      // Leaves the loop instead of returning, so that deinit below still runs.
      break;
    }
  }
  plugin->deinit();
  return same;
}

// One file can earn both a mode and an owner warning; an empty list means there was nothing to say
// or the file could not be examined.
std::vector<std::string> permission_warnings(const std::string &what,
                                             const std::string &path,
                                             const std::string &server_user) {
  std::vector<std::string> warnings;
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return warnings; // the load says what is wrong with it
  const std::string named = "the " + what + " '" + path + "'";
  if (!S_ISREG(st.st_mode)) {
    warnings.push_back(named + " is " + keyfile::kind_of(st) +
                       ", not a regular file");
    return warnings;
  }
  // Others take precedence over the group in the wording: 0644 is reported as readable by
  // "others", 0640 by "its group".
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned int>(st.st_mode & 07777));
    warnings.push_back(named + " can be read by " +
                       ((st.st_mode & S_IROTH) != 0 ? "others" : "its group") +
                       " (mode " + mode +
                       "); make it readable by the server alone: chmod 600 '" +
                       path + "'");
  }
  // An empty server_user skips the owner check. Owners are compared by uid, so two names that
  // share one uid count as the same user.
  if (!server_user.empty()) {
    const struct passwd *pw = getpwnam(server_user.c_str());
    if (pw == nullptr)
      warnings.push_back("there is no user '" + server_user + "'");
    else if (pw->pw_uid != st.st_uid)
      warnings.push_back(named + " is not owned by " + server_user +
                         ", the server's user, who may then be unable to "
                         "read it: chown " + server_user + " '" + path + "'");
  }
  return warnings;
}

} // namespace keldra_keys
