// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What check found, for monitoring: the Prometheus text format that the
// node exporter's textfile collector reads from *.prom files, one series of
// each metric with the key file's path as its "file" label. Ages come from
// the keys' comment lines; a figure check could not learn is left out
// rather than given as 0. Never a key byte, nor anything of a file key.
#ifndef KELDRA_TOOLS_CHECK_METRICS_H
#define KELDRA_TOOLS_CHECK_METRICS_H

#include <ctime>
#include <optional>
#include <string>

namespace keldra_keys {

struct CheckMetrics {
  std::string file;     // the key file's absolute path
  bool passed = false;  // check's exit status was 0
  std::time_t checked_at = 0;
  std::optional<size_t> keys;                    // served, when accepted
  std::optional<std::time_t> newest_made, oldest_made; // dated keys only
  std::optional<size_t> backups, backups_loading;
};

// The exposition text: # HELP, # TYPE and a sample for each metric.
std::string metrics_text(const CheckMetrics &metrics);

// Puts `text` at `path` in one rename, as every file the tool writes: a new
// file of the person's own, mode 0644, whatever was there, since the
// exporter runs as a user of its own. The exit status; a refusal said.
int write_metrics_file(const std::string &path, const std::string &text);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHECK_METRICS_H
