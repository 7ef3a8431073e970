// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// check: the server's answer about a key file, and what a person should
// know before the server is started with it; with --metrics, the same for
// monitoring.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "minihost/served_keys.h"
#include "tools/check/check_findings.h"
#include "tools/check/check_metrics.h"
#include "tools/commands/command_options.h"
#include "tools/commands/findings_report.h"
#include "tools/text/exit_status.h"
#include "tools/text/terminal_text.h"

namespace keldra_keys {

namespace {

// The request goes to examine and to either form of report; the metrics path stays outside it, as
// run_check alone acts on that once the report is done.
struct CheckOptions {
  FindingsRequest report;
  std::string metrics; // a Prometheus textfile to write, or empty
};

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "lengths: 128, 256 bits": a few lengths among thousands of keys.
std::string lengths_line(const LoadOutcome &outcome) {
  // key.length counts bytes, so a key of 16 is listed as 128 and one of 32 as 256. A length
  // already in the list is not added again, which keeps the line short however many keys there
  // are.
  std::vector<unsigned int> bits;
  for (const auto &key : outcome.keys)
    if (std::find(bits.begin(), bits.end(), key.length * 8) == bits.end())
      bits.push_back(key.length * 8);
  // Sorted as numbers, before they become text, so that the order of the keys in the file does not
  // show in the line.
  std::sort(bits.begin(), bits.end());
  std::string lengths;
  for (unsigned int b : bits)
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(b);
  return "lengths: " + lengths + " bits";
}

// Counts first, then names the backups that need a word. An entry with a problem is not counted as
// usable; `loaded` counts the backups that were tried and `loading` those that opened.
void print_backups(const Findings &findings) {
  size_t usable = 0, loading = 0, loaded = 0;
  for (const BackupState &b : findings.backups) {
    usable += b.problem.empty() ? 1 : 0;
    loading += b.loads ? 1 : 0;
    loaded += b.loaded ? 1 : 0;
  }
  // A list of backups that could not be had prints "unknown", since a 0 would say that there are
  // none.
  std::string backups =
      "backups: " + (findings.backups_known ? std::to_string(usable)
                                            : std::string("unknown"));
  // With 12 usable, 10 tried and 8 opened, this says "backups: 12; the newest 10 loaded, 8 of them
  // with this file key, and the 2 older not loaded". With 3 usable, all tried and 1 opened, the
  // other branch says "backups: 3, 1 of them loads with this file key".
  if (usable > loaded)
    backups += "; the newest " + std::to_string(loaded) + " loaded, " +
               std::to_string(loading) + " of them with this file key, and " +
               "the " + std::to_string(usable - loaded) + " older not loaded";
  else if (usable > 0)
    backups += ", " + std::to_string(loading) + " of them load" +
               (loading == 1 ? "s" : "") + " with this file key";
  print_line(backups);
  for (const BackupState &b : findings.backups) {
    if (!b.problem.empty())
      print_line("  " + b.file + " " + b.problem + "; not a backup");
    else if (!b.loads)
      print_line("  " + b.file + " does not load with this file key" +
                 (b.sealed ? "; a backup from before a rekey needs the file "
                             "key it was sealed under (restore "
                             "--backup-filekey-file)"
                           : ""));
  }
}

// What the server would serve, line by line.
void print_served(const Findings &findings) {
  const LoadOutcome &outcome = findings.outcome;
  const bool system_key =
      std::any_of(outcome.keys.begin(), outcome.keys.end(),
                  [](const auto &key) { return key.id == 1; });
  print_line("plugin: " + outcome.plugin_path);
  print_line("accepted: " + plural(outcome.keys.size(), "key", "keys"));
  print_line("ids: " + minihost::id_ranges(outcome.keys));
  print_line(lengths_line(outcome));
  print_line(std::string("system key (id 1): ") +
             (system_key ? "present" : "missing"));
  // A newest_id of 0 means that there is no newest key to name. Any other value must have its
  // entry in the metadata, because the result of find is used without a test.
  if (findings.newest_id != 0) {
    const KeyMetadata &m = *findings.metadata.find(findings.newest_id);
    print_line("newest key: " + std::to_string(findings.newest_id) +
               ", made " + m.made_text + " (" +
               plural(static_cast<size_t>(age_in_days(m.made)), "day",
                      "days") +
               " ago)");
  }
}

// Fills `findings` and gives the exit status; run_check makes the metrics from both afterwards, so
// `findings` has to be filled on the failing paths too.
int report_check(const FindingsRequest &request, Findings &findings) {
  const bool examined =
      examine(request, WithBackups::yes, findings, SaidNotices());
  // With --json the reason goes into the object instead, so it is not said here.
  if (!examined && !findings.failure.empty() && !request.json)
    say(findings.failure);
  // Comes before the tests below because the one object serves failure, refusal and success alike.
  if (request.json)
    return print_findings_json(request, findings);
  if (!examined)
    return status_of(request, findings);
  if (!findings.outcome.accepted) {
    print_line("refused: the server would not start with this key file");
    return EXIT_REFUSED;
  }
  print_served(findings);
  print_backups(findings);
  if (!findings.warnings.empty())
    print_line("warnings: " + std::to_string(findings.warnings.size()));
  return status_of(request, findings);
}

// A command line check cannot meet, said as every failure of its is: in
// the one JSON object where --json asks for it.
int misused_by(const FindingsRequest &request, const std::string &why) {
  if (!request.json)
    return misused(why);
  // Nothing was examined, so these findings hold only the reason and the mark of a usage error,
  // from which the JSON report is made.
  Findings findings;
  findings.failure = why;
  findings.usage_error = true;
  return print_findings_json(request, findings);
}

// Wrong combinations of options are turned away before anything is examined. The metrics come
// last, since they include the status that the report gave.
int run_check(const CheckOptions &options) {
  const FindingsRequest &request = options.report;
  if (!options.metrics.empty() && request.file.filename == "-")
    return misused_by(request, "--metrics names the key file by its path, "
                               "which standard input has not");
  // "-" is standard output, as everywhere (for a push gateway, say); what
  // check says then goes to standard error.
  const bool to_output = options.metrics == "-";
  if (to_output && request.json)
    return misused_by(request, "--json and --metrics - would both write to "
                               "standard output; give --metrics a file");
  // Has to come before report_check, whose first printed line would otherwise land among the
  // metrics on standard output.
  if (to_output)
    listings_to(stderr);
  // Taken before the examination, so the metrics carry the time the run began, however long the
  // loading takes.
  const std::time_t started = std::time(nullptr);
  Findings findings;
  const int status = report_check(request, findings);
  if (options.metrics.empty())
    return status;
  // Made whatever the status is, so a refused key file reaches the monitoring as well.
  const std::string text = metrics_text(
      metrics_of(request.file.filename, findings, status, started));
  if (to_output) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The text may still sit in the buffer of stdout, so a full disk, say, can first show at the
    // flush. A failure there gives status 1 in place of what check found.
    return std::fflush(stdout) == 0 ? status
                                    : refuse("can't write the metrics");
  }
  const Outcome written =
      write_metrics_file(options.metrics, text, SaidNotices());
  // Metrics that could not be written decide the exit status, even where the key file passed.
  return !written.ok() ? said(written) : status;
}

} // namespace

CommandRun set_up_check(CLI::App &command) {
  // CLI11 keeps references to these fields and fills them when it parses, after this function has
  // returned. The copy of the shared pointer in the returned function keeps them alive until then
  // and through the run.
  auto options = std::make_shared<CheckOptions>();
  report_options(&command, options->report);
  command
      .add_option("--max-age", options->report.max_age_days,
                  "Warn when the newest key is DAYS old or older: time to "
                  "add one for new data")
      ->type_name("DAYS")
      ->transform(a_number(0, 1000000, "number of days"));
  command
      .add_option("--metrics", options->metrics,
                  "Also write what was found for the node exporter's "
                  "textfile collector, in one rename: pass or fail, keys, "
                  "ages, backups (FILE.prom, mode 0644; - for standard "
                  "output, and check's own lines to standard error)")
      ->type_name("FILE");
  return [options](ChangeContext &) { return run_check(*options); };
}

} // namespace keldra_keys
