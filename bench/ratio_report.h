// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Ratios between benchmarks of one run, checked against their targets. The
// reporter keeps each benchmark's median real time and counters (or those
// of its only run), and the lowest and highest of its repetitions where it
// computes them ("min", "max"); after the run it prints every ratio, its
// spread over the repetitions and its target. A missed target is printed,
// never a failure: timings decide no test.
#ifndef KELDRA_BENCH_RATIO_REPORT_H
#define KELDRA_BENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string what;
  std::string numerator, denominator; // benchmark names
  double at_most;                     // the target
  double scale = 1.0; // multiplies the denominator, e.g. for N threads
  // When set, the ratio is this counter of the numerator's benchmark, which
  // measured both sides itself; with a denominator too, it is divided by the
  // same counter of the denominator's benchmark.
  std::string counter = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override;
  // Prints the ratios whose benchmarks ran; false when a target was missed.
  bool print(const std::vector<Ratio> &ratios) const;
  double time_of(const std::string &name) const;
  // The counter's median, or its lowest or highest ("min", "max"); 0 when
  // it was not measured.
  double counter_of(const std::string &name, const std::string &counter,
                    const std::string &statistic = "median") const;

private:
  std::map<std::string, double> median_;
  // By benchmark, then statistic, then counter.
  std::map<std::string,
           std::map<std::string, std::map<std::string, double>>>
      counters_;
};

// Runs the benchmarks of this program with the reporter and prints the
// ratios; the program's exit status.
int run_with_ratios(int argc, char **argv, const std::vector<Ratio> &ratios);

} // namespace bench

#endif // KELDRA_BENCH_RATIO_REPORT_H
