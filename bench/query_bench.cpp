// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Key queries: hits and misses on stores of several sizes, against a plain
// hash map lookup of the same ids, and from many threads at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>

#include "bench/alloc_counter.h"
#include "bench/bench_files.h"
#include "bench/paired_timer.h"
#include "bench/ratio_report.h"
#include "minihost/plugin_loader.h"

namespace {

struct Entry {
  uint32_t id;
  unsigned char key[32];
  uint32_t length;
};

using KeyMap = std::unordered_map<uint32_t, Entry>;

// The yardstick's map of a store of `count` keys (ids 1, 3, 5, ...).
KeyMap map_of(uint32_t count) {
  KeyMap map;
  for (uint32_t i = 0; i < count; ++i)
    map[2 * i + 1] = Entry{2 * i + 1, {static_cast<unsigned char>(i)}, 24};
  return map;
}


// keldra.so with a store of `count` keys (ids 1, 3, 5, ...), loaded again
// only when the count changes.
const EncryptionInterface &store_of(uint32_t count) {
  static const auto plugin =
      minihost::Plugin::load_or_exit(KELDRA_PLUGIN_PATH);
  static uint32_t loaded = 0;
  if (loaded != count) {
    std::string error;
    plugin->deinit();
    plugin->set("filename",
                bench::write_scratch("store.txt", bench::store_text(count)),
                error);
    if (plugin->init() != 0) {
      std::fprintf(stderr, "the store of %u keys did not load\n", count);
      std::abort();
    }
    loaded = count;
  }
  return plugin->encryption();
}

// 4096 random ids of a store of `count`: present ones, or the absent even
// ids between them.
std::vector<uint32_t> random_ids(uint32_t count, bool present) {
  std::mt19937 random(count);
  std::vector<uint32_t> ids(4096);
  for (auto &id : ids)
    id = 2 * (random() % count) + (present ? 1 : 2);
  return ids;
}

void BM_GetKey(benchmark::State &state, bool hit) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const EncryptionInterface &keys = store_of(count);
  const auto ids = random_ids(count, hit);
  unsigned char buffer[32];
  size_t i = 0;
  const uint64_t before = bench::allocations_so_far();
  for (auto _ : state) {
    unsigned int length = sizeof buffer;
    benchmark::DoNotOptimize(keys.get_key(ids[i++ & 4095], 1, buffer, &length));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_query"] = benchmark::Counter(
      static_cast<double>(bench::allocations_so_far() - before) /
      static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
void BM_GetKeyHit(benchmark::State &state) { BM_GetKey(state, true); }
void BM_GetKeyMiss(benchmark::State &state) { BM_GetKey(state, false); }

void BM_LatestVersion(benchmark::State &state, bool hit) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const EncryptionInterface &keys = store_of(count);
  const auto ids = random_ids(count, hit);
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(keys.get_latest_key_version(ids[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
void BM_LatestVersionHit(benchmark::State &state) {
  BM_LatestVersion(state, true);
}
void BM_LatestVersionMiss(benchmark::State &state) {
  BM_LatestVersion(state, false);
}

// The yardstick: a hash map lookup of the same ids and a copy of the key.
void BM_UnorderedMapHit(benchmark::State &state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const KeyMap map = map_of(count);
  const auto ids = random_ids(count, true);
  unsigned char buffer[32];
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(ids[i++ & 4095]);
    if (it != map.end())
      memcpy(buffer, it->second.key, it->second.length);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The plugin's query and the hash map's, in turns (paired_timer.h) of 256
// lookups of the same ids, from `next` on.
void lookups_in_turns(benchmark::State &state, const EncryptionInterface &keys,
                      const KeyMap &map, const std::vector<uint32_t> &ids,
                      size_t next) {
  constexpr size_t TURN = 256;
  unsigned char buffer[32];
  bench::PairedTimer timer;
  for (auto _ : state) {
    const size_t from = next;
    next = (next + TURN) & 4095;
    timer.turn(
        [&] {
          for (size_t i = from; i < from + TURN; ++i) {
            unsigned int length = sizeof buffer;
            benchmark::DoNotOptimize(
                keys.get_key(ids[i & 4095], 1, buffer, &length));
            benchmark::ClobberMemory();
          }
        },
        [&] {
          for (size_t i = from; i < from + TURN; ++i) {
            auto it = map.find(ids[i & 4095]);
            if (it != map.end())
              memcpy(buffer, it->second.key, it->second.length);
            benchmark::DoNotOptimize(buffer);
            benchmark::ClobberMemory();
          }
        });
  }
  timer.report(state, static_cast<double>(state.iterations() * TURN),
               "plugin", "map", "ns");
}

// The shapes of key file the lookups are measured on, each as many 32-byte
// keys as fit in 1 MiB: ids 1 to n; ids spread at random over the whole
// range; ids 65536 apart.
std::vector<uint32_t> ids_of_shape(int shape) {
  const size_t n = bench::ids_filling(1 << 20).size();
  // The system key, id 1, is in every one: the plugin needs it.
  std::vector<uint32_t> ids = {1};
  std::mt19937 random(17);
  size_t text = 2 + 66;
  for (uint32_t i = 1; ids.size() < n; ++i) {
    const uint32_t id = shape == 0   ? i + 1
                        : shape == 1 ? static_cast<uint32_t>(random())
                                     : 1 + i * 65536u;
    text += std::to_string(id).size() + 66;
    if (text > (1u << 20) || (shape == 2 && i == 65536))
      break;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The plugin's get_key and the map's find and copy, in turns, of the same
// 4096 ids picked at random among those of a shape.
void BM_ShapeAgainstMap(benchmark::State &state) {
  static const auto plugin = minihost::Plugin::load_or_exit(KELDRA_PLUGIN_PATH);
  const std::vector<uint32_t> ids = ids_of_shape(static_cast<int>(state.range(0)));
  std::string error;
  plugin->deinit();
  plugin->set("filename",
              bench::write_scratch("shape.txt", bench::key_file_text(ids, 0)),
              error);
  if (plugin->init() != 0) {
    state.SkipWithError("the key file of the shape did not load");
    return;
  }
  KeyMap map;
  for (uint32_t id : ids)
    map[id] = Entry{id, {static_cast<unsigned char>(id)}, 32};
  std::mt19937 random(static_cast<uint32_t>(state.range(0)));
  std::vector<uint32_t> asked(4096);
  for (uint32_t &id : asked)
    id = ids[random() % ids.size()];
  lookups_in_turns(state, plugin->encryption(), map, asked, 0);
  state.counters["keys"] = static_cast<double>(ids.size());
}

// The same from each of several threads at once: a machine whose other work
// slows the threads down slows both alike, so the plugin's scaling is judged
// against the map's.
void BM_ThreadsAgainstMap(benchmark::State &state) {
  static const EncryptionInterface &keys = store_of(15000);
  static const KeyMap map = map_of(15000);
  lookups_in_turns(state, keys, map, random_ids(15000, true),
                   static_cast<size_t>(state.thread_index()) * 977 & 4095);
}

BENCHMARK(BM_GetKeyHit)->Arg(16)->Arg(1000)->Arg(15000);
BENCHMARK(BM_GetKeyMiss)->Arg(16)->Arg(1000)->Arg(15000);
BENCHMARK(BM_LatestVersionHit)->Arg(16)->Arg(1000)->Arg(15000);
BENCHMARK(BM_LatestVersionMiss)->Arg(16)->Arg(1000)->Arg(15000);
BENCHMARK(BM_UnorderedMapHit)->Arg(16)->Arg(1000)->Arg(15000);
BENCHMARK(BM_ShapeAgainstMap)->Arg(0)->Arg(1)->Arg(2);

int thread_counts() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(cores, 8));
}

} // namespace

int main(int argc, char **argv) {
  auto *threads = benchmark::RegisterBenchmark("BM_ThreadsAgainstMap",
                                               BM_ThreadsAgainstMap);
  std::vector<bench::Ratio> ratios = {
      {"get_key, ids 1..n of a 1 MiB file / unordered_map find and copy",
       "BM_ShapeAgainstMap/0", "", 0.8, 1.0, "plugin_over_map"},
      {"get_key, ids at random over 2^32 / unordered_map find and copy",
       "BM_ShapeAgainstMap/1", "", 0.8, 1.0, "plugin_over_map"},
      {"get_key, ids 65536 apart / unordered_map find and copy",
       "BM_ShapeAgainstMap/2", "", 0.8, 1.0, "plugin_over_map"}};
  for (int n = 1; n <= thread_counts(); n *= 2) {
    threads->Threads(n)->UseRealTime();
    // Each thread's query time over the map's, at N threads against one:
    // at most 1 / 0.85, as N threads must reach 0.85 N times one's rate
    // where the map does N times.
    if (n > 1)
      ratios.push_back({"get_key from " + std::to_string(n) +
                            " threads, against the map's scaling",
                        "BM_ThreadsAgainstMap/threads:" + std::to_string(n),
                        "BM_ThreadsAgainstMap/threads:1", 1 / 0.85, 1.0,
                        "plugin_over_map"});
  }
  return bench::run_with_ratios(argc, argv, ratios);
}
