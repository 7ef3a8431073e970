// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Key queries as a host makes them, through keldra_plugin's get_key, against
// the same query on std::unordered_map, absl::flat_hash_map and, where the
// ids allow one, a plain array (lookup_yardsticks.h): every shape of ids, in
// order, at random and for ids that are not there, over the whole set of a
// full key file, the sides in turns. Then the same from many threads, the
// memory a load keeps, and the heap allocations of a query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "bench/alloc_counter.h"
#include "bench/bench_files.h"
#include "bench/id_shapes.h"
#include "bench/lookup_yardsticks.h"
#include "bench/memory_use.h"
#include "bench/ratio_report.h"
#include "bench/turn_timer.h"
#include "minihost/plugin_loader.h"

namespace {

using bench::GetKey;
using bench::Order;
using bench::Shape;

minihost::Plugin &plugin() {
  static const auto loaded =
      minihost::Plugin::load_or_exit(KELDRA_PLUGIN_PATH);
  return *loaded;
}

// A key file of the ids of a shape, keys of `length` bytes, written once.
struct ShapeFile {
  std::vector<uint32_t> ids;
  std::string path;
};
const ShapeFile &shape_file(Shape shape, unsigned int length) {
  static std::map<std::pair<int, unsigned int>, ShapeFile> files;
  ShapeFile &file = files[{static_cast<int>(shape), length}];
  if (file.path.empty()) {
    file.ids = bench::ids_filling_a_key_file(shape);
    file.path = bench::write_scratch(
        "shape-" + std::to_string(static_cast<int>(shape)) + "-" +
            std::to_string(length),
        bench::key_lines(file.ids, 2 * length));
  }
  return file;
}

// keldra.so started on the key file of a shape.
void start_plugin(const ShapeFile &file) {
  std::string error;
  plugin().deinit();
  plugin().set("filename", file.path, error);
  if (plugin().init() != 0) {
    std::fprintf(stderr, "the key file %s did not load\n", file.path.c_str());
    std::abort();
  }
}

// keldra.so and the yardsticks loaded with the ids of a shape, 32-byte
// keys; loaded again only when the shape changes.
const std::vector<uint32_t> &load(Shape shape) {
  static int loaded = -1;
  const ShapeFile &file = shape_file(shape, 32);
  if (loaded != static_cast<int>(shape)) {
    start_plugin(file);
    bench::fill_yardsticks(file.ids, 32);
    loaded = static_cast<int>(shape);
  }
  return file.ids;
}

// One pass of `get` over the ids asked, as a host asks: through a pointer
// the compiler cannot see through.
void pass(GetKey get, const std::vector<uint32_t> &asked) {
  benchmark::DoNotOptimize(get);
  unsigned char buffer[32];
  for (uint32_t id : asked) {
    unsigned int length = sizeof buffer;
    benchmark::DoNotOptimize(get(id, 1, buffer, &length));
  }
  benchmark::ClobberMemory();
}

void add_statistics(benchmark::internal::Benchmark *b) {
  b->ComputeStatistics("min", [](const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
  });
  b->ComputeStatistics("max", [](const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
  });
}

// The plugin and each yardstick, in turns of one pass over the whole set.
void BM_Lookups(benchmark::State &state) {
  const Shape shape = bench::SHAPES[state.range(0)];
  const Order order = static_cast<Order>(state.range(1));
  const std::vector<uint32_t> asked = bench::asked(load(shape), order);
  const GetKey from_plugin = plugin().encryption().get_key;
  std::vector<std::string> names = {"plugin", "unordered_map",
                                    "flat_hash_map"};
  std::vector<std::function<void()>> sides = {
      [&] { pass(from_plugin, asked); },
      [&] { pass(bench::unordered_map_get_key(), asked); },
      [&] { pass(bench::flat_hash_map_get_key(), asked); }};
  if (const GetKey array = bench::array_get_key()) {
    names.push_back("array");
    sides.push_back([&, array] { pass(array, asked); });
  }
  bench::TurnTimer timer(names, sides);
  for (auto _ : state)
    timer.turn();
  timer.report(state, static_cast<double>(state.iterations() * asked.size()));
  state.counters["keys"] = static_cast<double>(asked.size());
}

// Each thread looks up the ids at random, from a place of its own, in the
// plugin and in the flat hash map in turns: a machine whose other work slows
// the threads down slows both alike, so the plugin's scaling is judged
// against the map's.
void BM_Threads(benchmark::State &state) {
  static const std::vector<uint32_t> asked =
      bench::asked(load(Shape::random), Order::random);
  std::vector<uint32_t> mine = asked;
  std::rotate(mine.begin(),
              mine.begin() + static_cast<long>(
                                 (static_cast<size_t>(state.thread_index()) *
                                  977) % mine.size()),
              mine.end());
  const GetKey from_plugin = plugin().encryption().get_key;
  bench::TurnTimer timer({"plugin", "flat_hash_map"},
                         {[&] { pass(from_plugin, mine); },
                          [&] { pass(bench::flat_hash_map_get_key(), mine); }});
  for (auto _ : state)
    timer.turn();
  timer.report(state, static_cast<double>(state.iterations() * mine.size()));
}

// The bytes a load keeps (its key pages and its index on the heap) for each
// key, against the bytes of the ids and keys it holds.
void BM_Memory(benchmark::State &state) {
  const Shape shape = bench::SHAPES[state.range(0)];
  const auto length = static_cast<unsigned int>(state.range(1));
  const ShapeFile &file = shape_file(shape, length);
  plugin().deinit();
  const bench::KeyPageBytes pages_before = bench::key_page_bytes();
  const size_t heap_before = bench::heap_in_use();
  start_plugin(file);
  const bench::KeyPageBytes pages = bench::key_page_bytes();
  const size_t kept = pages.mapped - pages_before.mapped +
                      bench::heap_in_use() - heap_before;
  for (auto _ : state)
    benchmark::DoNotOptimize(kept);
  const double keys = static_cast<double>(file.ids.size());
  state.counters["bytes_per_key"] = static_cast<double>(kept) / keys;
  state.counters["kept_over_held"] = static_cast<double>(kept) / (keys * (4 + length));
  state.counters["locked_over_pages"] =
      static_cast<double>(pages.locked - pages_before.locked) /
      static_cast<double>(pages.mapped - pages_before.mapped);
  state.counters["keys"] = keys;
  // The next lookups load their own shape again.
  load(Shape::dense);
}

// No query allocates, hit or miss.
void BM_AllocationsPerQuery(benchmark::State &state) {
  const std::vector<uint32_t> &ids = load(Shape::clustered);
  const std::vector<uint32_t> hits = bench::asked(ids, Order::random);
  const std::vector<uint32_t> misses = bench::asked(ids, Order::misses);
  const GetKey from_plugin = plugin().encryption().get_key;
  const uint64_t before = bench::allocations_so_far();
  for (auto _ : state) {
    pass(from_plugin, hits);
    pass(from_plugin, misses);
  }
  state.counters["allocs_per_query"] =
      static_cast<double>(bench::allocations_so_far() - before) /
      static_cast<double>(state.iterations() * 2 * ids.size());
}

int thread_counts() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(cores, 8));
}

BENCHMARK(BM_Lookups)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}})
    ->ArgNames({"shape", "order"})
    ->Apply(add_statistics);
BENCHMARK(BM_Memory)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {16, 24, 32}})
    ->ArgNames({"shape", "key_bytes"})
    ->Iterations(1);
BENCHMARK(BM_AllocationsPerQuery)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
  std::vector<bench::Ratio> ratios;
  for (int s = 0; s < 5; ++s) {
    const Shape shape = bench::SHAPES[s];
    for (int o = 0; o < 3; ++o) {
      const std::string name = "BM_Lookups/shape:" + std::to_string(s) +
                               "/order:" + std::to_string(o);
      const std::string what = "get_key, " + bench::name_of(shape) + " ids, " +
                               bench::name_of(static_cast<Order>(o));
      if (shape == Shape::dense || shape == Shape::dense_five_gaps) {
        ratios.push_back({what + " / array", name, "", 1.15, 1.0,
                          "plugin_over_array"});
      } else {
        ratios.push_back({what + " / unordered_map", name, "", 0.8, 1.0,
                          "plugin_over_unordered_map"});
        ratios.push_back({what + " / flat_hash_map", name, "", 1.0, 1.0,
                          "plugin_over_flat_hash_map"});
      }
    }
  }
  for (int s = 0; s < 5; ++s)
    for (int length : {16, 24, 32})
      ratios.push_back({"bytes kept / held, " +
                            bench::name_of(bench::SHAPES[s]) + " ids, " +
                            std::to_string(length) + "-byte keys",
                        "BM_Memory/shape:" + std::to_string(s) +
                            "/key_bytes:" + std::to_string(length),
                        "", 2.0, 1.0, "kept_over_held"});
  auto *threads = benchmark::RegisterBenchmark("BM_Threads", BM_Threads);
  threads->Apply(add_statistics);
  for (int n = 1; n <= thread_counts(); n *= 2) {
    threads->Threads(n)->UseRealTime();
    // Each thread's query time over the map's, at N threads against one:
    // at most 1 / 0.85, as N threads must reach 0.85 N times one's rate
    // where the map does N times.
    if (n > 1)
      ratios.push_back({"get_key from " + std::to_string(n) +
                            " threads, against the map's scaling",
                        "BM_Threads/threads:" + std::to_string(n),
                        "BM_Threads/threads:1", 1 / 0.85, 1.0,
                        "plugin_over_flat_hash_map"});
  }
  return bench::run_with_ratios(argc, argv, ratios);
}
