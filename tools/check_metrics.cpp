// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/check_metrics.h"

#include <cstdio>

#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/utf8.h"

namespace keldra_keys {

namespace {

// A label value: the format's escapes for a backslash, a quote and a line
// feed; any other control character, and any byte that is no UTF-8, as the
// text \xNN, since a label value must be UTF-8; a backslash of the path as
// the text \\, so that no two paths make one series.
std::string label_value(const std::string &text) {
  std::string out;
  char escaped[16];
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(text, at, code);
    if (length == 0 || is_control(code)) {
      const size_t bytes = length == 0 ? 1 : length;
      for (size_t i = 0; i < bytes; ++i) {
        if (code == '\n' && length == 1) {
          out += "\\n";
          continue;
        }
        std::snprintf(escaped, sizeof escaped, "\\\\x%02x",
                      static_cast<unsigned char>(text[at + i]));
        out += escaped;
      }
      at += bytes;
      continue;
    }
    if (code == '\\')
      out += "\\\\\\";
    else if (code == '"')
      out += '\\';
    out.append(text, at, length);
    at += length;
  }
  return out;
}

// `labels` comes with its braces, so a sample reads keldra_keys{file="/etc/k"} 3, right after the
// HELP and TYPE lines for the same name.
void gauge(std::string &out, const std::string &labels, const char *name,
           const char *help, long long value) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " gauge\n";
  out += std::string(name) + labels + " " + std::to_string(value) + "\n";
}

} // namespace

std::string metrics_text(const CheckMetrics &m) {
  const std::string labels = "{file=\"" + label_value(m.file) + "\"}";
  std::string out;
  gauge(out, labels, "keldra_check_success",
        "Whether keldra-keys check passed: 1 when the server would load the "
        "key file (and, with --strict, nothing was to warn of), else 0.",
        m.passed ? 1 : 0);
  gauge(out, labels, "keldra_check_timestamp_seconds",
        "When the check ran, in seconds since the epoch.", m.checked_at);
  if (m.keys)
    gauge(out, labels, "keldra_keys", "The keys the key file serves.",
          static_cast<long long>(*m.keys));
  const auto age = [&](std::time_t made) {
    return static_cast<long long>(m.checked_at > made ? m.checked_at - made
                                                      : 0);
  };
  if (m.newest_made)
    gauge(out, labels, "keldra_newest_key_age_seconds",
          "Age of the newest key, by the date in its comment line.",
          age(*m.newest_made));
  if (m.oldest_made)
    gauge(out, labels, "keldra_oldest_key_age_seconds",
          "Age of the oldest key, by the date in its comment line.",
          age(*m.oldest_made));
  if (m.backups)
    gauge(out, labels, "keldra_backups",
          "The numbered backups beside the key file.",
          static_cast<long long>(*m.backups));
  if (m.backups_loading)
    gauge(out, labels, "keldra_backups_loading",
          "Of the newest backups (at most 16, which check loads), those "
          "that the server would load with the same file key.",
          static_cast<long long>(*m.backups_loading));
  return out;
}

int write_metrics_file(const std::string &path, const std::string &text) {
  const std::string suffix = ".prom";
  if (path.size() < suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    say_warning("the node exporter's textfile collector reads only files "
                "named *.prom, not '" + path + "'");
  // The exporter's folder holds no key file: no lock file stays in it.
  FileChange change;
  if (const int status =
          change.begin(path, 1u << 20, keyfile::LockFile::removed);
      status != EXIT_OK)
    return status;
  return change.install(public_file_plan(text));
}

} // namespace keldra_keys
