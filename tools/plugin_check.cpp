#include "tools/plugin_check.h"

#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"
#include "tools/key_file_text.h"

namespace keldra_keys {

std::string default_plugin_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    const std::string installed =
        dir + "/../" KELDRA_INSTALLED_PLUGIN_DIR "/keldra.so";
    if (access(installed.c_str(), R_OK) == 0)
      return installed;
  }
  return KELDRA_BUILD_PLUGIN_PATH;
}

namespace {

// The ids of the key file's text, empty when it cannot be read again.
std::vector<uint32_t> ids_named_by(const LoadSettings &settings) {
  KeyFileText file;
  keldra::KeyStore store;
  std::string error;
  std::vector<uint32_t> ids;
  if (read_key_file_text(settings.filename, settings.filekey, file, error) &&
      parse_key_text(file.text.view(), settings.filename, store))
    for (const keldra::keyentry &entry : store)
      ids.push_back(entry.id);
  return ids;
}

} // namespace

LoadOutcome load_through_plugin(const LoadSettings &settings, bool echo) {
  LoadOutcome outcome;
  const std::string path =
      settings.plugin.empty() ? default_plugin_path() : settings.plugin;
  outcome.plugin_path = path;
  std::string error;
  minihost::clear_reports();
  minihost::echo_reports_to(echo ? stderr : nullptr);
  auto plugin = minihost::Plugin::load(path, error);
  if (!plugin) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return outcome;
  }
  outcome.plugin_opened = true;
  if (!plugin->set("filename", settings.filename, error) ||
      !plugin->set("filekey", settings.filekey, error) ||
      !plugin->set("encryption_algorithm", settings.algorithm, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return outcome;
  }
  outcome.accepted = plugin->init() == 0;
  for (const auto &report : minihost::reports())
    outcome.log_lines.push_back(report.line);
  if (outcome.accepted)
    outcome.keys =
        minihost::served_keys(plugin->encryption(), ids_named_by(settings));
  plugin->deinit();
  minihost::echo_reports_to(nullptr);
  return outcome;
}

void warn_about_permissions(const std::string &what, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return; // the load says what is wrong with it
  if (!S_ISREG(st.st_mode))
    std::fprintf(stderr, "keldra-keys: warning: the %s '%s' is not a regular "
                 "file\n", what.c_str(), path.c_str());
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    std::fprintf(stderr,
                 "keldra-keys: warning: the %s '%s' can be read by %s (mode "
                 "%04o); make it readable by the server alone: chmod 600\n",
                 what.c_str(), path.c_str(),
                 (st.st_mode & S_IROTH) != 0 ? "others" : "its group",
                 static_cast<unsigned int>(st.st_mode & 07777));
}

} // namespace keldra_keys
