// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Many host threads at once on the key queries and the context operations,
// between one init and its deinit. Meant to run under ThreadSanitizer too.
#include "tests/support/harness.h"

#include <atomic>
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

class Concurrency : public PluginTest {};

TEST_F(Concurrency, EveryThreadGetsTheRightAnswers) {
  // Even ids from 2 on, with lengths that cycle through 16, 24 and 32, so
  // that odd ids are misses.
  std::string text = "1;" + hex_digits(64, 1) + "\n";
  // Ids 2 to 5998 make 2999 keys, and id 1 completes KEY_COUNT. Id 2 gets 64 digits (32 bytes), id
  // 4 gets 48 and id 6 gets 32.
  for (uint32_t id = 2; id < 2 * KEY_COUNT; id += 2)
    text += std::to_string(id) + ";" + hex_digits(32 + 16 * (id % 3), id) +
            "\n";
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

  // hardware_concurrency may return 0; two threads are the least that can collide.
  const unsigned int threads = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (unsigned int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread has its own seed and state, so the sequences differ, repeat from run to run
      // and share nothing.
      uint32_t x = 2166136261u ^ t;
      for (int i = 0; i < ROUNDS; ++i) {
        x = x * 1664525u + 1013904223u;
        // Ids run from 0 to 6009, so 0 and 6000 onwards are misses too.
        const uint32_t id = x % (2 * KEY_COUNT + 10);
        const bool present = id == 1 || (id >= 2 && id % 2 == 0 &&
                                         id < 2 * KEY_COUNT);
        unsigned char buffer[32];
        // Capacity going in, key length coming out, so it is set anew each round.
        unsigned int length = sizeof buffer;
        const unsigned int got = plugin().get_key(id, 1, buffer, &length);
        const unsigned int version = plugin().get_latest_key_version(id);
        if (!present) {
          wrong += got != INVALID_KEY_VERSION || version != INVALID_KEY_VERSION;
          continue;
        }
        const auto want =
            id == 1 ? key : decode_hex(hex_digits(32 + 16 * (id % 3), id));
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
