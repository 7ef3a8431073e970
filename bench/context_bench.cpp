// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// 16 KiB pages through the plugin's context operations against the same
// calls made straight to minihost's crypt service.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_files.h"
#include "bench/paired_timer.h"
#include "bench/ratio_report.h"
#include "host/services.h"
#include "minihost/crypto_services.h"
#include "minihost/plugin_loader.h"

namespace {

constexpr unsigned int PAGE = 16384;

minihost::Plugin &plugin() {
  static const auto loaded =
      minihost::Plugin::load_or_exit(KELDRA_PLUGIN_PATH);
  return *loaded;
}

struct Mode {
  const char *algorithm;
  int flags; // what the host asks for
  int mode;  // what the plugin then names to the crypt service
};
const Mode MODES[] = {{"aes_cbc", CRYPT_FLAG_ENCRYPT, CRYPT_MODE_CBC},
                      {"aes_ctr", CRYPT_FLAG_ENCRYPT | CRYPT_FLAG_NOPAD,
                       CRYPT_MODE_CTR},
                      {"aes_ctr", CRYPT_FLAG_ENCRYPT, CRYPT_MODE_GCM}};

struct Page {
  std::vector<unsigned char> in = std::vector<unsigned char>(PAGE, 0x3C);
  std::vector<unsigned char> out = std::vector<unsigned char>(PAGE + 64);
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[16] = {4, 5, 6};
  alignas(16) unsigned char ctx[256];
};

// One page through the plugin's contexts and one straight to the crypt
// service, in turns (paired_timer.h).
void BM_Page(benchmark::State &state) {
  const Mode &m = MODES[state.range(0)];
  std::string error;
  plugin().set("encryption_algorithm", m.algorithm, error);
  const EncryptionInterface &e = plugin().encryption();
  CryptService *crypt = minihost::crypt_service();
  Page p;
  auto through_plugin = [&] {
    unsigned int a = 0, b = 0;
    e.crypt_ctx_init(p.ctx, p.key, 32, p.iv, 16, m.flags, 1, 1);
    e.crypt_ctx_update(p.ctx, p.in.data(), PAGE, p.out.data(), &a);
    e.crypt_ctx_finish(p.ctx, p.out.data() + a, &b);
    benchmark::DoNotOptimize(p.out.data());
  };
  auto direct = [&] {
    unsigned int a = 0, b = 0;
    crypt->aes_context_init(p.ctx, m.mode, m.flags, p.key, 32, p.iv, 16);
    crypt->aes_context_update(p.ctx, p.in.data(), PAGE, p.out.data(), &a);
    crypt->aes_context_finish(p.ctx, p.out.data() + a, &b);
    benchmark::DoNotOptimize(p.out.data());
  };
  bench::PairedTimer timer;
  for (auto _ : state)
    timer.turn(through_plugin, direct);
  timer.report(state, static_cast<double>(state.iterations()), "plugin",
               "direct", "ns");
  state.SetBytesProcessed(state.iterations() * 2 * PAGE);
}

// What the plugin itself allocates per context call: with a crypt service
// that allocates nothing, every allocation counted would be the plugin's.
int quiet_init(void *, int, int, const unsigned char *, unsigned int,
               const unsigned char *, unsigned int) {
  return 0;
}
int quiet_update(void *, const unsigned char *, unsigned int, unsigned char *,
                 unsigned int *dlen) {
  *dlen = 0;
  return 0;
}
int quiet_finish(void *, unsigned char *, unsigned int *dlen) {
  *dlen = 0;
  return 0;
}
unsigned int quiet_size(int) { return 64; }
unsigned int quiet_length(int, unsigned int slen) { return slen; }

void BM_ContextCallAllocations(benchmark::State &state) {
  static CryptService quiet = {quiet_init, quiet_update, quiet_finish,
                               nullptr,    quiet_length, quiet_size};
  // The quiet service in the plugin's slot for this benchmark alone.
  auto **slot =
      static_cast<CryptService **>(plugin().symbol("vq_crypt_service"));
  CryptService *const host_service = *slot;
  *slot = &quiet;
  const EncryptionInterface &e = plugin().encryption();
  Page page;
  const uint64_t before = bench::allocations_so_far();
  for (auto _ : state) {
    unsigned int a = 0;
    benchmark::DoNotOptimize(e.crypt_ctx_size(1, 1));
    benchmark::DoNotOptimize(e.encrypted_length(PAGE, 1, 1));
    e.crypt_ctx_init(page.ctx, page.key, 32, page.iv, 16, 1, 1, 1);
    e.crypt_ctx_update(page.ctx, page.in.data(), PAGE, page.out.data(), &a);
    e.crypt_ctx_finish(page.ctx, page.out.data(), &a);
  }
  *slot = host_service;
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(bench::allocations_so_far() - before) /
      (5.0 * static_cast<double>(state.iterations())));
}

BENCHMARK(BM_Page)->DenseRange(0, 2)->ArgName("mode");
BENCHMARK(BM_ContextCallAllocations);

} // namespace

int main(int argc, char **argv) {
  std::vector<bench::Ratio> ratios;
  const char *names[] = {"CBC", "CTR", "GCM"};
  for (int i = 0; i < 3; ++i)
    ratios.push_back({std::string("16 KiB page through the contexts / direct, ") +
                          names[i],
                      "BM_Page/mode:" + std::to_string(i), "", 1.01, 1.0,
                      "plugin_over_direct"});
  return bench::run_with_ratios(argc, argv, ratios);
}
