// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Start-up: init of the largest key files, of several shapes and orders,
// against the floor of reading one and, plain, reading its lines plainly,
// or, sealed, decrypting it with the host's services.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <unistd.h>

#include "bench/bench_files.h"
#include "bench/id_shapes.h"
#include "bench/paired_timer.h"
#include "bench/ratio_report.h"
#include "minihost/crypto_services.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace {

constexpr size_t MAX_SIZE = 1048576;

// The key files loaded: each as large as the plugin takes, 32-byte keys.
struct KeyFile {
  const char *name;
  bool sealed;
  std::string path;
};

std::vector<uint32_t> in_file_order(bench::Shape shape, bool shuffled) {
  std::vector<uint32_t> ids = bench::ids_filling_a_key_file(shape);
  if (shuffled)
    std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  return ids;
}

const std::vector<KeyFile> &key_files() {
  static const std::vector<KeyFile> files = [] {
    struct Made {
      const char *name;
      bench::Shape shape;
      bool shuffled, sealed;
    };
    const Made made[] = {
        {"plain, ids 1..n", bench::Shape::dense, false, false},
        {"plain, ids 1..n shuffled", bench::Shape::dense, true, false},
        {"plain, ids at random over 2^32, in no order", bench::Shape::random,
         true, false},
        {"plain, runs of 16 ids at random, in no order",
         bench::Shape::clustered, true, false},
        {"container, ids 1..n", bench::Shape::dense, false, true},
        {"container, ids at random over 2^32, in no order",
         bench::Shape::random, true, true},
    };
    std::vector<KeyFile> out;
    for (const Made &m : made) {
      const std::string text =
          bench::key_lines(in_file_order(m.shape, m.shuffled), 64);
      // The container's text leaves room for its header and padding.
      const std::string bytes =
          m.sealed ? bench::seal(text.substr(
                         0, text.rfind('\n', MAX_SIZE - 32) + 1))
                   : text;
      out.push_back({m.name, m.sealed,
                     bench::write_scratch(
                         "load-" + std::to_string(out.size()), bytes)});
    }
    return out;
  }();
  return files;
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

// What no load of a key file can avoid: reading it whole and, for a plain
// one, reading each line's id and key, plainly, into an array made once;
// for a container, deriving the key and IV and decrypting it with the
// host's services.
class Floor {
public:
  explicit Floor(const KeyFile &file) : file_(file) {}

  void run() {
    const int fd = open(file_.path.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (read(fd, bytes_.data(), static_cast<size_t>(size)) != size)
      std::abort();
    close(fd);
    if (file_.sealed)
      decrypt(static_cast<size_t>(size));
    else
      benchmark::DoNotOptimize(parse(bytes_.data(), static_cast<size_t>(size)));
  }

private:
  struct Entry {
    uint32_t id;
    unsigned char key[32];
    uint32_t length;
  };

  static const int8_t *hex() {
    static const auto table = [] {
      std::vector<int8_t> t(256, 0);
      for (int c = 0; c < 10; ++c)
        t['0' + c] = static_cast<int8_t>(c);
      for (int c = 0; c < 6; ++c)
        t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
      return t;
    }();
    return table.data();
  }

  // "id;hex" lines, with nothing checked.
  size_t parse(const unsigned char *p, size_t size) {
    const unsigned char *end = p + size;
    const int8_t *digit = hex();
    size_t n = 0;
    while (p < end) {
      Entry &e = entries_[n++];
      uint32_t id = 0;
      for (; *p != ';'; ++p)
        id = id * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
      e.id = id;
      uint32_t length = 0;
      for (; p < end && *p != '\n'; p += 2)
        e.key[length++] = static_cast<unsigned char>(digit[p[0]] << 4 |
                                                     digit[p[1]]);
      e.length = length;
      ++p;
    }
    benchmark::DoNotOptimize(entries_.data());
    return n;
  }

  void decrypt(size_t size) {
    const unsigned char *salt = bytes_.data() + 8;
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
    if (crypt_->aes_oneshot(1, 0, bytes_.data() + 16,
                            static_cast<unsigned int>(size - 16),
                            plain_.data(), &out, key, 32, iv, 16) != 0)
      std::abort();
    benchmark::DoNotOptimize(plain_.data());
  }

  const KeyFile &file_;
  std::vector<unsigned char> bytes_ = std::vector<unsigned char>(MAX_SIZE + 1);
  std::vector<unsigned char> plain_ = std::vector<unsigned char>(MAX_SIZE);
  std::vector<Entry> entries_ = std::vector<Entry>(MAX_SIZE / 34 + 1);
  Sha1Service *sha1_ = minihost::sha1_service();
  CryptService *crypt_ = minihost::crypt_service();
  size_t n_ = strlen(bench::FILE_KEY);
};

// An init of a key file and its floor, in turns (paired_timer.h).
void BM_InitAgainstFloor(benchmark::State &state) {
  const KeyFile &file = key_files()[static_cast<size_t>(state.range(0))];
  std::string error;
  plugin().set("filename", file.path, error);
  plugin().set("filekey", file.sealed ? bench::FILE_KEY : "", error);
  for (int round = 0; round < 3; ++round) {
    plugin().init();
    plugin().deinit();
  }
  Floor floor(file);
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

BENCHMARK(BM_InitAgainstFloor)
    ->DenseRange(0, 5)
    ->ArgName("file")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min",
                        [](const std::vector<double> &v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double> &v) {
      return *std::max_element(v.begin(), v.end());
    });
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
  std::vector<bench::Ratio> ratios;
  for (size_t i = 0; i < key_files().size(); ++i)
    ratios.push_back({std::string("init / floor, ") + key_files()[i].name,
                      "BM_InitAgainstFloor/file:" + std::to_string(i), "", 2.5,
                      1.0, "init_over_floor"});
  return bench::run_with_ratios(argc, argv, ratios);
}
