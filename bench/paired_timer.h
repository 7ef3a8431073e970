// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Two costs measured in turns within one benchmark loop, so that a machine
// whose speed drifts slows both alike; each turn runs them in the other
// order. report() sets each side's time per operation and their ratio as the
// benchmark's counters.
#ifndef KELDRA_BENCH_PAIRED_TIMER_H
#define KELDRA_BENCH_PAIRED_TIMER_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench {

class PairedTimer {
public:
  template <typename First, typename Second>
  void turn(First &&first, Second &&second) {
    if (first_goes_first_) {
      first_ += timed(first);
      second_ += timed(second);
    } else {
      second_ += timed(second);
      first_ += timed(first);
    }
    first_goes_first_ = !first_goes_first_;
  }

  // Counters "<first>_<unit>", "<second>_<unit>" and "<first>_over_<second>",
  // the unit "ns" or "us". Each thread of a threaded benchmark reports its
  // own; the counters are their average.
  void report(benchmark::State &state, double operations,
              const std::string &first, const std::string &second,
              const std::string &unit) const {
    const double scale = unit == "us" ? 1e-3 : 1.0;
    const double a = nanoseconds(first_) * scale / operations;
    const double b = nanoseconds(second_) * scale / operations;
    const auto average = benchmark::Counter::kAvgThreads;
    state.counters[first + "_" + unit] = benchmark::Counter(a, average);
    state.counters[second + "_" + unit] = benchmark::Counter(b, average);
    state.counters[first + "_over_" + second] =
        benchmark::Counter(a / b, average);
  }

private:
  using Clock = std::chrono::steady_clock;
  template <typename Work> static Clock::duration timed(Work &work) {
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
  }
  static double nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
  }

  Clock::duration first_{}, second_{};
  bool first_goes_first_ = true;
};

} // namespace bench

#endif // KELDRA_BENCH_PAIRED_TIMER_H
