// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Several sides of one measurement timed in turns within one benchmark loop,
// so that a machine whose speed drifts slows them alike: each turn runs
// every side once, starting with the next side each time, so that none is
// always the one to run after another's memory was touched. report() sets
// each side's time per operation and the first side's ratio to each other.
#ifndef KELDRA_BENCH_TURN_TIMER_H
#define KELDRA_BENCH_TURN_TIMER_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

class TurnTimer {
public:
  // The sides, the first the one measured, the rest its yardsticks.
  TurnTimer(std::vector<std::string> names,
            std::vector<std::function<void()>> sides)
      : names_(std::move(names)), sides_(std::move(sides)),
        spent_(sides_.size()) {}

  void turn() {
    const size_t n = sides_.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t side = (first_ + k) % n;
      const auto start = Clock::now();
      sides_[side]();
      spent_[side] += Clock::now() - start;
    }
    first_ = (first_ + 1) % n;
  }

  // Counters "<side>_ns" for each side and "<first>_over_<side>" for each
  // yardstick. Each thread of a threaded benchmark reports its own; the
  // counters are their average.
  void report(benchmark::State &state, double operations) const {
    const auto average = benchmark::Counter::kAvgThreads;
    std::vector<double> ns;
    for (size_t side = 0; side < sides_.size(); ++side) {
      ns.push_back(
          std::chrono::duration<double, std::nano>(spent_[side]).count() /
          operations);
      state.counters[names_[side] + "_ns"] =
          benchmark::Counter(ns.back(), average);
    }
    for (size_t side = 1; side < sides_.size(); ++side)
      state.counters[names_[0] + "_over_" + names_[side]] =
          benchmark::Counter(ns[0] / ns[side], average);
  }

private:
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> names_;
  std::vector<std::function<void()>> sides_;
  std::vector<Clock::duration> spent_;
  size_t first_ = 0;
};

} // namespace bench

#endif // KELDRA_BENCH_TURN_TIMER_H
