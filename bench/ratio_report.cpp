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
  // The keys built here must equal the names a Ratio carries. A run with arguments
  // "shape:0/order:1" becomes "BM_Lookups/shape:0/order:1"; an empty part adds no slash, and
  // suffixes such as "/iterations:1" or "/real_time" stay out, so a caller need not know them.
  if (!run.run_name.args.empty())
    name += "/" + run.run_name.args;
  if (!run.run_name.threads.empty())
    name += "/" + run.run_name.threads;
  return name;
}
} // namespace

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // Without repetitions there are no aggregates, so the one run stands in for the median. With
    // them, single repetitions are passed over and the "median" aggregate is taken instead.
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    const bool median =
        run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool spread = run.run_type == Run::RT_Aggregate &&
                        (run.aggregate_name == "min" ||
                         run.aggregate_name == "max");
    // Time per iteration, in the benchmark's own time unit: a ratio of two times needs both in the
    // same unit.
    if (single || median)
      median_[name_of(run)] = run.GetAdjustedRealTime();
    if (single || median || spread)
      for (const auto &[counter, value] : run.counters)
        counters_[name_of(run)][spread ? run.aggregate_name : "median"]
                 [counter] = value.value;
  }
  ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::time_of(const std::string &name) const {
  auto it = median_.find(name);
  // 0 stands for a benchmark that did not run; print() relies on it to leave the ratio out.
  return it == median_.end() ? 0 : it->second;
}

double RatioReporter::counter_of(const std::string &name,
                                 const std::string &counter,
                                 const std::string &statistic) const {
  auto run = counters_.find(name);
  if (run == counters_.end())
    return 0;
  auto of = run->second.find(statistic);
  if (of == run->second.end() || of->second.count(counter) == 0)
    return 0;
  return of->second.at(counter);
}

bool RatioReporter::print(const std::vector<Ratio> &ratios) const {
  bool all_met = true;
  std::printf("\n%-66s %8s %15s %7s\n", "ratio", "median", "spread",
              "target");
  for (const Ratio &r : ratios) {
    double ratio = 0, low = 0, high = 0;
    if (!r.counter.empty()) {
      // A ratio within each benchmark: its own spread. One of two
      // benchmarks' ratios: the spread is not the quotient's, so none.
      auto of = [&](const std::string &statistic) {
        const double top = counter_of(r.numerator, r.counter, statistic);
        const double bottom =
            r.denominator.empty()
                ? 1.0
                : counter_of(r.denominator, r.counter, "median");
        return top > 0 && bottom > 0 ? top / bottom : 0.0;
      };
      // For example, a counter of 0.90 over a denominator's 0.80 gives 1.125, which meets a target
      // of 1.176.
      ratio = of("median");
      low = of("min");
      high = of("max");
    } else {
      const double top = time_of(r.numerator);
      const double bottom = time_of(r.denominator) * r.scale;
      ratio = top > 0 && bottom > 0 ? top / bottom : 0;
    }
    // A benchmark left out by a filter gives 0 here: its ratio is not printed and does not count
    // as missed.
    if (ratio <= 0)
      continue;
    const bool met = ratio <= r.at_most;
    all_met = all_met && met;
    char spread[32] = "";
    // Blank for ratios of times, and where no "min" and "max" were computed.
    if (low > 0 && high > 0)
      std::snprintf(spread, sizeof spread, "%.3f-%.3f", low, high);
    std::printf("%-66s %8.3f %15s %7.3f %s\n", r.what.c_str(), ratio, spread,
                r.at_most, met ? "met" : "MISSED");
  }
  return all_met;
}

int run_with_ratios(int argc, char **argv, const std::vector<Ratio> &ratios) {
  // Takes the flags it knows out of argv, so whatever is left for the next check is an unknown
  // argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  RatioReporter reporter;
  // Fills the reporter through ReportRuns, so the ratios can only be printed afterwards.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(ratios);
  benchmark::Shutdown();
  return 0;
}

} // namespace bench
