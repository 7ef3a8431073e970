// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Start-up: init of the largest key files against the floor of reading one
// and decrypting it with the host's services alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <unistd.h>

#include "bench/bench_files.h"
#include "bench/paired_timer.h"
#include "bench/ratio_report.h"
#include "minihost/crypto_services.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace {

constexpr size_t MAX_SIZE = 1048576;

struct Files {
  std::string plain, container, shuffled, scattered;
  Files() {
    auto ids = bench::ids_filling(MAX_SIZE);
    plain = bench::write_scratch("plain.txt", bench::key_file_text(ids, MAX_SIZE));
    // The container's text leaves room for its header and padding.
    container = bench::write_scratch(
        "keys.enc", bench::seal(bench::key_file_text(
                        bench::ids_filling(MAX_SIZE - 32), MAX_SIZE - 32)));
    std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
    shuffled = bench::write_scratch("shuffled.txt",
                                    bench::key_file_text(ids, MAX_SIZE));
    // Ids spread over the whole range, in no order: the hash table's build
    // and a sort, where the others need neither.
    std::mt19937 random(43);
    std::vector<uint32_t> spread = {1};
    size_t used = 2 + 66;
    for (;;) {
      const uint32_t id = static_cast<uint32_t>(random()) | 2u;
      used += std::to_string(id).size() + 66;
      if (used > MAX_SIZE)
        break;
      spread.push_back(id);
    }
    scattered = bench::write_scratch("scattered.txt",
                                     bench::key_file_text(spread, MAX_SIZE));
  }
};
const Files &files() {
  static const Files f;
  return f;
}

minihost::Plugin &plugin() {
  static const auto loaded =
      minihost::Plugin::load_or_exit(KELDRA_PLUGIN_PATH);
  return *loaded;
}

void init_deinit(benchmark::State &state, const std::string &path,
                 const char *filekey, size_t size = MAX_SIZE) {
  std::string error;
  plugin().set("filename", path, error);
  plugin().set("filekey", filekey, error);
  // A few rounds first, as a server's heap has had: glibc decides between
  // its heap and fresh pages by what was freed before.
  for (int round = 0; round < 3; ++round) {
    plugin().init();
    plugin().deinit();
  }
  for (auto _ : state) {
    if (plugin().init() != 0) {
      state.SkipWithError("the key file did not load");
      break;
    }
    state.PauseTiming();
    plugin().deinit();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// What no load of the container can avoid: reading it whole, deriving the
// key and IV, and decrypting it, with the host's services.
class Floor {
public:
  void run() {
    const int fd = open(files().container.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (read(fd, file_.data(), static_cast<size_t>(size)) != size)
      std::abort();
    close(fd);
    const unsigned char *salt = file_.data() + 8;
    unsigned char d[20], key[32], iv[16];
    sha1_->sha1_parts(d, bench::FILE_KEY, n_, salt, size_t{8}, nullptr);
    memcpy(key, d, 20);
    sha1_->sha1_parts(d, d, size_t{20}, bench::FILE_KEY, n_, salt, size_t{8},
                      nullptr);
    memcpy(key + 20, d, 12);
    memcpy(iv, d + 12, 8);
    sha1_->sha1_parts(d, d, size_t{20}, bench::FILE_KEY, n_, salt, size_t{8},
                      nullptr);
    memcpy(iv + 8, d, 8);
    unsigned int out = 0;
    if (crypt_->aes_oneshot(1, 0, file_.data() + 16,
                            static_cast<unsigned int>(size - 16),
                            plain_.data(), &out, key, 32, iv, 16) != 0)
      std::abort();
    benchmark::DoNotOptimize(plain_.data());
  }

private:
  std::vector<unsigned char> file_ = std::vector<unsigned char>(MAX_SIZE + 1);
  std::vector<unsigned char> plain_ = std::vector<unsigned char>(MAX_SIZE);
  Sha1Service *sha1_ = minihost::sha1_service();
  CryptService *crypt_ = minihost::crypt_service();
  size_t n_ = strlen(bench::FILE_KEY);
};

void BM_Floor(benchmark::State &state) {
  Floor floor;
  for (auto _ : state)
    floor.run();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MAX_SIZE));
}

// An init of a 1 MiB key file and the floor, in turns (paired_timer.h).
// Kinds: 0 the container, 1 the plain file, 2 the plain file with its ids
// shuffled, 3 a plain file of ids spread at random over the whole range.
void BM_InitAgainstFloor(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string &path = kind == 0   ? files().container
                            : kind == 1 ? files().plain
                            : kind == 2 ? files().shuffled
                                        : files().scattered;
  std::string error;
  plugin().set("filename", path, error);
  plugin().set("filekey", kind == 0 ? bench::FILE_KEY : "", error);
  for (int round = 0; round < 3; ++round) {
    plugin().init();
    plugin().deinit();
  }
  Floor floor;
  bench::PairedTimer timer;
  for (auto _ : state) {
    bool loaded = true;
    timer.turn([&] { loaded = plugin().init() == 0; }, [&] { floor.run(); });
    if (!loaded) {
      state.SkipWithError("the key file did not load");
      return;
    }
    plugin().deinit();
  }
  timer.report(state, static_cast<double>(state.iterations()), "init",
               "floor", "us");
}

// How the cost of a load grows with the key file, from 1 KiB to 1 MiB.
void BM_InitBySize(benchmark::State &state, bool sealed) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t text_size = sealed ? size - 32 : size;
  const std::string text =
      bench::key_file_text(bench::ids_filling(text_size), text_size);
  const std::string name = "size-" + std::to_string(size);
  init_deinit(state,
              bench::write_scratch(name, sealed ? bench::seal(text) : text),
              sealed ? bench::FILE_KEY : "", size);
}
void BM_InitPlainBySize(benchmark::State &state) { BM_InitBySize(state, false); }
void BM_InitContainerBySize(benchmark::State &state) {
  BM_InitBySize(state, true);
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InitAgainstFloor)
    ->DenseRange(0, 3)
    ->ArgName("kind")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_InitPlainBySize)
    ->RangeMultiplier(4)
    ->Range(1024, MAX_SIZE)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_InitContainerBySize)
    ->RangeMultiplier(4)
    ->Range(1024, MAX_SIZE)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  // A server's heap is warm: blocks of a megabyte come back from it rather
  // than as fresh pages to fault in. Left to itself, glibc switches between
  // the two by what was freed before, and each run would measure its own mix
  // of page faults.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  minihost::echo_reports_to(stderr);
  return bench::run_with_ratios(
      argc, argv,
      {{"init of the 1 MiB container / floor", "BM_InitAgainstFloor/kind:0", "",
        2.5, 1.0, "init_over_floor"},
       {"init of the 1 MiB plain file / floor", "BM_InitAgainstFloor/kind:1",
        "", 2.5, 1.0, "init_over_floor"},
       {"init of the 1 MiB shuffled file / floor",
        "BM_InitAgainstFloor/kind:2", "", 4.0, 1.0, "init_over_floor"},
       // Sorted as the shuffled file is, and hashed: held to the same.
       {"init of the 1 MiB file of ids spread at random / floor",
        "BM_InitAgainstFloor/kind:3", "", 4.0, 1.0, "init_over_floor"}});
}
