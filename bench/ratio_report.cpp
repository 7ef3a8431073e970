// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/ratio_report.h"

#include <cstdio>

namespace bench {

namespace {
// "BM_Query/1000/threads:4": the function, its arguments and its threads,
// without the timing suffixes.
std::string name_of(const benchmark::BenchmarkReporter::Run &run) {
  std::string name = run.run_name.function_name;
  // Empty parts are skipped with their slash, so the result matches the names a Ratio gives, such
  // as "BM_Page/mode:0".
  if (!run.run_name.args.empty())
    name += "/" + run.run_name.args;
  if (!run.run_name.threads.empty())
    name += "/" + run.run_name.threads;
  return name;
}
} // namespace

// Keeps the figures print() needs later, then hands all the runs on to the console output.
void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // Without repetitions the one run counts; with them only the median does, and the single
    // repetitions and other aggregates are just displayed.
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    const bool median =
        run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (single || median) {
      // This time is in the benchmark's own unit, not always nanoseconds.
      median_[name_of(run)] = run.GetAdjustedRealTime();
      for (const auto &[counter, value] : run.counters)
        counters_[name_of(run)][counter] = value.value;
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::time_of(const std::string &name) const {
  auto it = median_.find(name);
  // Zero stands for a benchmark that did not report, for instance one left out by a filter;
  // print() then skips its ratio.
  return it == median_.end() ? 0 : it->second;
}

double RatioReporter::counter_of(const std::string &name,
                                 const std::string &counter) const {
  auto run = counters_.find(name);
  if (run == counters_.end() || run->second.count(counter) == 0)
    return 0;
  return run->second.at(counter);
}

bool RatioReporter::print(const std::vector<Ratio> &ratios) const {
  bool all_met = true;
  std::printf("\n%-58s %8s %8s\n", "ratio", "measured", "target");
  for (const Ratio &r : ratios) {
    double ratio = 0;
    // A named counter is compared instead of the times, and scale plays no part. With no
    // denominator the counter is the ratio itself: 1.005 against a target of 1.01 is met.
    if (!r.counter.empty()) {
      const double top = counter_of(r.numerator, r.counter);
      const double bottom =
          r.denominator.empty() ? 1.0 : counter_of(r.denominator, r.counter);
      // Also avoids a division by zero. A skipped ratio prints no row and does not count as
      // missed.
      if (top <= 0 || bottom <= 0)
        continue;
      ratio = top / bottom;
    } else {
      const double top = time_of(r.numerator);
      const double bottom = time_of(r.denominator) * r.scale;
      if (top <= 0 || bottom <= 0)
        continue;
      ratio = top / bottom;
    }
    const bool met = ratio <= r.at_most;
    all_met = all_met && met;
    std::printf("%-58s %8.3f %8.3f %s\n", r.what.c_str(), ratio, r.at_most,
                met ? "met" : "MISSED");
  }
  return all_met;
}

int run_with_ratios(int argc, char **argv, const std::vector<Ratio> &ratios) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so what remains is a mistake and ends the
  // program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the runs, which fill the reporter. A missed target shows in the table, while the
  // exit status stays 0.
  reporter.print(ratios);
  benchmark::Shutdown();
  return 0;
}

} // namespace bench
