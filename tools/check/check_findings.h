// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What check and list find about a key file: the server's answer (loaded
// by the real keldra.so), the keys it serves with their dates and labels,
// the backups beside it and whether each loads, and what a person should
// know before the server is started with it. Warnings are handed to the
// command's Notices as they are found, and kept for --json and --strict.
#ifndef KELDRA_TOOLS_CHECK_CHECK_FINDINGS_H
#define KELDRA_TOOLS_CHECK_CHECK_FINDINGS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tools/keytext/key_file_options.h"
#include "tools/keytext/key_metadata.h"
#include "tools/keytext/plugin_verdict.h"
#include "tools/text/notices.h"

namespace keldra_keys {

// What to look at, and how the findings are to be given.
struct FindingsRequest {
  KeyFileOptions file;
  bool json = false;       // one JSON object on standard output
  bool strict = false;     // warnings make the exit status 1
  std::string server_user; // the user the server runs as, for advice
  int max_age_days = -1;   // warn of a newest key older; -1 for none
};

struct BackupState {
  std::string file;
  unsigned long number;
  bool loads;
  std::string problem; // why it is no backup, or empty
  bool sealed = false; // a container, which another file key may open
  bool loaded = false; // one of the newest, given to the plugin
};

// The backups loaded through the plugin, newest first: each load costs as
// much as the check of the file itself, and the newest are the ones a
// restore would want. The rest are counted.
constexpr size_t BACKUPS_LOADED = 16;
// A clock that runs a little ahead is no future date.
constexpr std::time_t CLOCK_SLACK = 5 * 60;

struct Findings {
  LoadOutcome outcome;
  std::vector<std::string> warnings;
  std::string failure; // why there is no verdict, or empty
  bool usage_error = false; // the failure lies in the command line
  bool loaded = false; // the plugin gave its verdict
  MetadataIndex metadata;
  std::vector<BackupState> backups;
  // Whether the backups beside the file were listed: not by list, nor for
  // standard input, nor when the folder could not be listed or the check
  // stopped before them.
  bool backups_known = false;
  uint32_t newest_id = 0; // the newest key by its date; 0 where none has one
};

// Whether the backups are looked at too (check), or not (list).
enum class WithBackups { no, yes };

// The plugin's verdict on the file and the keys it serves among the ids
// that the text names, and whether each backup loads. False with the
// reason in `findings.failure` where there is no verdict.
bool examine(const FindingsRequest &request, WithBackups with_backups,
             Findings &findings, const Notices &notices);

// Whole days since `made`.
long age_in_days(std::time_t made);

// The one JSON object of check --json and list --json.
std::string findings_json(const std::string &filename,
                          const Findings &findings);

// The exit status the findings come to: 2 for a command line at fault, 1
// for a refusal (or any warning, with --strict), else 0.
int status_of(const FindingsRequest &request, const Findings &findings);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHECK_CHECK_FINDINGS_H
