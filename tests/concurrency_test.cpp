// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Many host threads at once on the key queries and the context operations,
// between one init and its deinit. Meant to run under ThreadSanitizer too.
#include "tests/support/harness.h"

#include <atomic>
#include <set>
#include <thread>

#include "host/services.h"
#include "minihost/roundtrip.h"

namespace keldra_test {
namespace {

// Loads 3000 keys, then lets several threads draw ids, ask for key and version, and compare the
// answers with values computed from the id alone. Some rounds also encrypt a fixed page and
// compare it with a result taken before the threads started. The threads report through one atomic
// counter, read after the joins. The test changes the store and the setting only while no thread
// of the pool runs.
constexpr uint32_t KEY_COUNT = 3000;
constexpr int ROUNDS = 4000;

// The ids loaded, whose lengths cycle through 16, 24 and 32 bytes, in each
// form of the index: a run, a run's every other id, ids far apart.
struct Layout {
  const char *name;
  uint32_t (*id_at)(uint32_t k); // the k-th id, k from 1; id 1 is k = 0
};
const Layout LAYOUTS[] = {
    {"run", [](uint32_t k) { return k + 1; }},
    {"every_other_id", [](uint32_t k) { return 2 * k; }},
    {"far_apart", [](uint32_t k) { return 1 + k * 65537u; }}};

class Concurrency : public PluginTest,
                    public testing::WithParamInterface<Layout> {};

INSTANTIATE_TEST_SUITE_P(EachIndex, Concurrency, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &layout) {
                           return std::string(layout.param.name);
                         });

std::string key_hex(uint32_t id) {
  return id == 1 ? hex_digits(64, 1) : hex_digits(32 + 16 * (id % 3), id);
}

TEST_P(Concurrency, EveryThreadGetsTheRightAnswers) {
  // Asked: every id and the one after it, most of which are not there.
  std::vector<uint32_t> ids = {1}, asked;
  std::string text = "1;" + key_hex(1) + "\n";
  for (uint32_t k = 1; k < KEY_COUNT; ++k) {
    ids.push_back(GetParam().id_at(k));
    text += std::to_string(ids.back()) + ";" + key_hex(ids.back()) + "\n";
  }
  for (uint32_t id : ids)
    asked.insert(asked.end(), {id, id + 1});
  const std::set<uint32_t> present(ids.begin(), ids.end());
  ASSERT_EQ(load_text(text), 0);

  std::string error;
  ASSERT_TRUE(loaded->set("encryption_algorithm", "aes_ctr", error));
  const std::vector<unsigned char> page(4096, 0x5A);
  const std::vector<unsigned char> iv(16, 7);
  const auto key = decode_hex(hex_digits(64, 1));
  std::vector<unsigned char> expected;
  ASSERT_EQ(minihost::run_context(plugin(), key.data(), 32, iv.data(), 16,
                                  CRYPT_FLAG_ENCRYPT, page, expected),
            0);

  const unsigned int threads = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (unsigned int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint32_t x = 2166136261u ^ t;
      for (int i = 0; i < ROUNDS; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint32_t id = asked[x % asked.size()];
        const bool held = present.count(id) != 0;
        unsigned char buffer[32];
        unsigned int length = sizeof buffer;
        const unsigned int got = plugin().get_key(id, 1, buffer, &length);
        const unsigned int version = plugin().get_latest_key_version(id);
        if (!held) {
          wrong += got != INVALID_KEY_VERSION || version != INVALID_KEY_VERSION;
          continue;
        }
        const auto want = decode_hex(key_hex(id));
        wrong += got != 0 || version != 1 || length != want.size() ||
                 !std::equal(want.begin(), want.end(), buffer);
        if (i % 64 == 0) {
          std::vector<unsigned char> sealed;
          wrong += minihost::run_context(plugin(), key.data(), 32, iv.data(),
                                         16, CRYPT_FLAG_ENCRYPT, page,
                                         sealed) != 0 ||
                   sealed != expected;
        }
      }
    });
  }
  for (auto &thread : pool)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(loaded->deinit(), 0);
}

} // namespace
} // namespace keldra_test
