// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/keytext/plugin_verdict.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/secure_memory.h"
#include "core/unique_fd.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace keldra_keys {

std::string own_program_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
}

std::string installed_plugin_path() {
  const std::string folder = KELDRA_PLUGIN_DIR;
  if (!folder.empty() && folder[0] == '/')
    return folder + "/keldra.so";
  // The tool is <prefix>/<bin folder>/keldra-keys: up one folder for the
  // tool's name and one for each part of the bin folder is the prefix.
  std::string prefix = own_program_path();
  if (prefix.empty())
    return "";
  const std::string bin_folder = KELDRA_BIN_DIR;
  const size_t ups = 2 + static_cast<size_t>(std::count(
                             bin_folder.begin(), bin_folder.end(), '/'));
  for (size_t i = 0; i < ups && prefix.rfind('/') != std::string::npos; ++i)
    prefix.erase(prefix.rfind('/'));
  return prefix + "/" + folder + "/keldra.so";
}

namespace {

// A report line with the descriptor path the plugin was given put back to
// the name the person knows.
std::string named(std::string line, const LoadSettings &settings) {
  if (settings.shown.empty() || settings.filename == settings.shown)
    return line;
  for (size_t at = line.find(settings.filename); at != std::string::npos;
       at = line.find(settings.filename, at + settings.shown.size()))
    line.replace(at, settings.filename.size(), settings.shown);
  return line;
}

// Where the plugin's path came from, for the words of one that is not there.
enum class PluginPath { installed, named };

// The library at `path`, opened to be loaded, or an invalid descriptor with
// the reason. Opened without waiting: a FIFO or a device there would hang
// the loader. Code another user could change would run as this user, so the
// file must be this user's or root's, and not writable by everyone.
keldra::UniqueFd open_library(const std::string &path, PluginPath from,
                              std::string &failure) {
  keldra::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT)
      failure = "can't open the plugin '" + path + "': " + strerror(errno);
    else if (from == PluginPath::named)
      failure = "there is no plugin at '" + path + "', which --plugin names";
    else
      failure = "there is no keldra.so at '" + path + "', where it is "
                "installed with this tool; name one with --plugin";
    return keldra::UniqueFd(-1);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    failure = "can't look at the plugin '" + path + "': " + strerror(errno);
    return keldra::UniqueFd(-1);
  }
  if (!S_ISREG(st.st_mode)) {
    failure = "the plugin '" + path + "' is not a regular file";
    return keldra::UniqueFd(-1);
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH)) {
    failure = "the plugin '" + path + "' could be changed by another user " +
              "(it must be root's or yours, and not writable by others)";
    return keldra::UniqueFd(-1);
  }
  return fd;
}

// The plugin loaded and started with the settings, or null with the reason
// in the outcome.
std::unique_ptr<minihost::Plugin> start(const LoadSettings &settings,
                                        LoadOutcome &outcome) {
  // A name without a slash would send the loader searching the system's
  // library folders: a plugin named here is always a path.
  std::string path =
      settings.plugin.empty() ? installed_plugin_path() : settings.plugin;
  if (path.find('/') == std::string::npos)
    path = "./" + path;
  outcome.plugin_path = path;
  keldra::UniqueFd library =
      open_library(path,
                   settings.plugin.empty() ? PluginPath::installed
                                           : PluginPath::named,
                   outcome.failure);
  if (!library.valid())
    return nullptr;
  // The loader maps the file looked at above, by its descriptor; its words
  // name the path the person gave.
  const std::string opened = "/proc/self/fd/" + std::to_string(library.get());
  std::string error;
  auto plugin = minihost::Plugin::load(opened, error);
  if (!plugin) {
    for (size_t at = error.find(opened); at != std::string::npos;
         at = error.find(opened, at + path.size()))
      error.replace(at, opened.size(), path);
    outcome.failure = error;
    return nullptr;
  }
  outcome.plugin_opened = true;
  if (!plugin->set("filename", settings.filename, error) ||
      !plugin->set("filekey", settings.filekey, error) ||
      !plugin->set("encryption_algorithm", settings.algorithm, error)) {
    outcome.failure = error;
    return nullptr;
  }
  minihost::clear_reports();
  minihost::echo_reports_to(nullptr);
  outcome.accepted = plugin->init() == 0;
  for (const auto &report : minihost::reports())
    outcome.log_lines.push_back(named(report.line, settings));
  return plugin;
}

} // namespace

LoadOutcome load_through_plugin(const LoadSettings &settings,
                                const std::vector<uint32_t> &ids) {
  LoadOutcome outcome;
  auto plugin = start(settings, outcome);
  if (plugin && outcome.accepted)
    outcome.keys = minihost::served_keys(plugin->encryption(), ids);
  if (plugin)
    plugin->deinit();
  return outcome;
}

ServedCheck check_serves_exactly(const LoadSettings &settings,
                                 const keldra::KeyStore &expected) {
  ServedCheck check;
  auto plugin = start(settings, check.outcome);
  if (!plugin || !check.outcome.accepted) {
    check.why = check.outcome.failure.empty() ? "the server would refuse it"
                                              : "it could not be checked";
    if (plugin)
      plugin->deinit();
    return check;
  }
  check.served = true;
  unsigned char key[keldra::MAX_KEY_LENGTH];
  keldra::ScopedWipe wipe_key(key, sizeof key);
  for (const keldra::keyentry &entry : expected) {
    unsigned int length = sizeof key;
    if (plugin->encryption().get_key(entry.id, 1, key, &length) != 0 ||
        length != entry.length || memcmp(key, entry.key, length) != 0) {
      check.why = "the server would not serve key " + std::to_string(entry.id) +
                  " as it should";
      check.served = false;
      break;
    }
  }
  plugin->deinit();
  return check;
}

} // namespace keldra_keys
