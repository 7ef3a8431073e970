// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// list: a table of the key ids a file serves, with their lengths, ages and
// labels.
#include <cstdio>
#include <ctime>
#include <memory>

#include "tools/check/check_findings.h"
#include "tools/commands/command_options.h"
#include "tools/commands/findings_report.h"
#include "tools/text/terminal_text.h"

namespace keldra_keys {

namespace {

// Parsed options are filled in by the command line, then run_list examines the key file once and
// either hands the findings to the JSON printer or prints one row per accepted key, joining each
// to its metadata by id.
struct ListOptions {
  FindingsRequest report;
  bool no_legend = false; // no heading line
};

int run_list(const ListOptions &options) {
  const FindingsRequest &request = options.report;
  Findings findings;
  const bool examined =
      examine(request, WithBackups::no, findings, SaidNotices());
  // With JSON asked for, nothing is said here: the findings, failure included, go to
  // print_findings_json.
  if (!examined && !findings.failure.empty() && !request.json)
    say(findings.failure);
  if (request.json)
    return print_findings_json(request, findings);
  if (!examined || !findings.outcome.accepted)
    return status_of(request, findings);
  if (!options.no_legend)
    std::printf("%10s  %4s  %8s  %s\n", "key id", "bits", "age", "label");
  for (const auto &key : findings.outcome.keys) {
    std::string age = "unknown", label;
    const KeyMetadata *m = findings.metadata.find(key.id);
    if (m != nullptr) {
      // A time of 0, or one further ahead of the clock than CLOCK_SLACK, leaves the age "unknown".
      if (m->made != 0 && m->made <= std::time(nullptr) + CLOCK_SLACK)
        age = std::to_string(age_in_days(m->made)) + "d";
      label = m->label;
    }
    char head[64];
    // The length is in bytes, so 32 prints as 256. The label stays out of the fixed buffer, which
    // would cut it short.
    std::snprintf(head, sizeof head, "%10u  %4u  %8s  ", key.id,
                  key.length * 8, age.c_str());
    print_line(head + label);
  }
  return status_of(request, findings);
}

} // namespace

CommandRun set_up_list(CLI::App &command) {
  auto options = std::make_shared<ListOptions>();
  report_options(&command, options->report);
  command.add_flag("--no-legend", options->no_legend, "No heading line");
  // The captured shared_ptr keeps alive the options that the parser's flags write to after this
  // function returns.
  return [options](ChangeContext &) { return run_list(*options); };
}

} // namespace keldra_keys
