// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key store and its ordering, met directly: entries in, lookups out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/id_sort.h"
#include "core/key_store.h"

namespace keldra_test {
namespace {

using keldra::keyentry;
using keldra::KeyStore;

keyentry entry(uint32_t id, uint32_t length, unsigned char fill) {
  keyentry e{};
  e.id = id;
  e.length = length;
  memset(e.key, fill, length);
  return e;
}

TEST(IdSort, StableByIdAcrossEveryByteOfTheId) {
  std::mt19937 random(7);
  for (size_t n : {0u, 1u, 2u, 3u, 255u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> pairs(n), scratch(n);
    for (size_t i = 0; i < n; ++i) {
      // Few distinct ids, so that many share one; spread over all four bytes.
      const uint32_t id = random() % 64 * 0x01010101u + random() % 2;
      pairs[i] = uint64_t{id} << 32 | i;
    }
    std::vector<uint64_t> expected = pairs;
    std::stable_sort(expected.begin(), expected.end(),
                     [](uint64_t a, uint64_t b) { return a >> 32 < b >> 32; });
    keldra::stable_sort_by_id(pairs.data(), scratch.data(), n);
    EXPECT_EQ(pairs, expected);
  }
}

TEST(IdSort, IdsThatShareTheirHighBytesAreStillOrdered) {
  // The passes over bytes every id shares are skipped; an odd number of
  // passes leaves the result in the scratch array, to be copied back.
  for (const std::vector<uint32_t> &ids :
       {std::vector<uint32_t>{0x0302, 0x0301, 0x0303, 0x0300},    // 1 pass
        std::vector<uint32_t>{0x0302, 0x0201, 0x0301, 0x0202},    // 2
        std::vector<uint32_t>{0x030302, 0x020201, 0x010301}}) {   // 3
    std::vector<uint64_t> pairs, scratch(ids.size());
    for (uint32_t id : ids)
      pairs.push_back(uint64_t{id} << 32 | pairs.size());
    keldra::stable_sort_by_id(pairs.data(), scratch.data(), pairs.size());
    std::vector<uint32_t> sorted;
    for (uint64_t p : pairs)
      sorted.push_back(static_cast<uint32_t>(p >> 32));
    std::vector<uint32_t> expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
  }
}

// Stores of many sizes, in order, reversed and shuffled with repeats: every
// id is found with the key appended last, and every id between or beyond is
// absent.
TEST(KeyStore, FinishAndSearchInAnyOrder) {
  std::mt19937 random(11);
  for (size_t n : {1u, 2u, 16u, 17u, 256u, 257u, 4096u, 4097u, 15000u}) {
    for (const char *order : {"ascending", "descending", "shuffled"}) {
      SCOPED_TRACE(std::to_string(n) + " ids, " + order);
      std::vector<uint32_t> ids;
      for (size_t i = 0; i < n; ++i)
        ids.push_back(static_cast<uint32_t>(3 * i + 2));
      if (n == 15000)
        ids.back() = 0xFFFFFFFFu; // the largest id there is
      if (std::string(order) == "descending")
        std::reverse(ids.begin(), ids.end());
      std::map<uint32_t, unsigned char> expected;
      KeyStore store;
      for (size_t i = 0; i < ids.size(); ++i) {
        const auto fill = static_cast<unsigned char>(i);
        ASSERT_TRUE(store.append(entry(ids[i], 16, fill)));
        expected[ids[i]] = fill;
        if (std::string(order) == "shuffled" && i % 7 == 0) {
          // A later line of the same id wins.
          const uint32_t again = ids[random() % (i + 1)];
          ASSERT_TRUE(store.append(entry(again, 24, fill ^ 0xFF)));
          expected[again] = fill ^ 0xFF;
        }
      }
      EXPECT_EQ(store.count(), 0u) << "nothing is found before finish";
      ASSERT_TRUE(store.finish());
      ASSERT_EQ(store.count(), expected.size());
      auto it = expected.begin();
      for (const keyentry &e : store) {
        ASSERT_EQ(e.id, it->first);
        ASSERT_EQ(e.key[0], it->second);
        ++it;
      }
      for (const auto &[id, fill] : expected) {
        const keyentry *found = store.find(id);
        ASSERT_NE(found, nullptr) << id;
        ASSERT_EQ(found->key[0], fill) << id;
        EXPECT_TRUE(store.is_present(id));
        if (id > 0 && expected.count(id - 1) == 0) {
          EXPECT_EQ(store.find(id - 1), nullptr) << id - 1;
        }
        if (id < 0xFFFFFFFFu && expected.count(id + 1) == 0) {
          EXPECT_EQ(store.find(id + 1), nullptr) << id + 1;
        }
      }
      EXPECT_FALSE(store.is_present(0));
    }
  }
}

// Ids in every shape a key file may have, those chosen to meet in one slot
// of the hash among them: each is found and each neighbour is not, reading
// a few slots at most either way.
TEST(KeyStore, EveryShapeOfIdsIsFoundInAFewProbes) {
  auto ids_of = [](const std::string &shape) {
    std::vector<uint32_t> ids;
    std::mt19937 random(5);
    if (shape == "1..n")
      for (uint32_t i = 1; i <= 15000; ++i)
        ids.push_back(i);
    if (shape == "random over 2^32")
      for (int i = 0; i < 15000; ++i)
        ids.push_back(static_cast<uint32_t>(random()) | 2u);
    if (shape == "65536 apart")
      for (uint32_t i = 0; i < 15000; ++i)
        ids.push_back(1 + i * 65536u);
    if (shape == "multiples of 2^20, and the largest id") {
      for (uint32_t i = 1; i < 4096; ++i)
        ids.push_back(i << 20);
      ids.push_back(0xFFFFFFFFu);
    }
    if (shape == "one home under the golden multiplier") {
      // Ids that the first hash sends to one slot of a 64-slot table.
      for (uint32_t id = 1; ids.size() < 24; ++id)
        if ((id * 2654435769u) >> 26 == 0)
          ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  for (const char *shape :
       {"1..n", "random over 2^32", "65536 apart",
        "multiples of 2^20, and the largest id",
        "one home under the golden multiplier"}) {
    SCOPED_TRACE(shape);
    const std::vector<uint32_t> ids = ids_of(shape);
    KeyStore store;
    for (uint32_t id : ids)
      ASSERT_TRUE(store.append(entry(id, 32, static_cast<unsigned char>(id))));
    ASSERT_TRUE(store.finish());
    size_t most = 0;
    for (uint32_t id : ids) {
      const keyentry *found = store.find(id);
      ASSERT_NE(found, nullptr) << id;
      ASSERT_EQ(found->id, id);
      ASSERT_EQ(found->key[31], static_cast<unsigned char>(id));
      for (uint32_t near : {id - 1, id + 1})
        if (near != 0 && !std::binary_search(ids.begin(), ids.end(), near)) {
          ASSERT_EQ(store.find(near), nullptr) << near;
        }
      most = std::max({most, store.probes_for(id), store.probes_for(id + 1)});
    }
    EXPECT_LE(most, keldra::KeyIndex::MAX_PROBES + 1);
  }
}

TEST(KeyStore, ALaterLoadAddsAndReplacesAndAnEmptyStoreFindsNothing) {
  KeyStore store;
  EXPECT_TRUE(store.finish());
  EXPECT_EQ(store.find(1), nullptr);
  for (uint32_t id : {1u, 5u, 9u})
    ASSERT_TRUE(store.append(entry(id, 32, 0x11)));
  ASSERT_TRUE(store.finish());
  // In order after the last one: no sort. Then out of order, replacing.
  ASSERT_TRUE(store.append(entry(12, 16, 0x22)));
  ASSERT_TRUE(store.finish());
  ASSERT_TRUE(store.append(entry(5, 16, 0x33)));
  ASSERT_TRUE(store.append(entry(3, 24, 0x44)));
  EXPECT_EQ(store.find(3), nullptr) << "appended, not yet finished";
  ASSERT_TRUE(store.finish());
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const keyentry &e : store)
    got.emplace_back(e.id, e.length);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                     {1, 32}, {3, 24}, {5, 16}, {9, 32}, {12, 16}}));
  EXPECT_EQ(store.find(5)->key[0], 0x33);
  store.clear();
  EXPECT_EQ(store.count(), 0u);
  EXPECT_FALSE(store.is_present(1));
}

TEST(KeyStore, BytesBehindTheKeyAreNotKept) {
  keyentry record = entry(1, 32, 0xAB);
  record.length = 16; // a record reused after a longer key
  KeyStore store;
  ASSERT_TRUE(store.append(record));
  ASSERT_TRUE(store.finish());
  const keyentry *stored = store.find(1);
  ASSERT_NE(stored, nullptr);
  for (size_t i = 16; i < 32; ++i)
    EXPECT_EQ(stored->key[i], 0) << i;
}

} // namespace
} // namespace keldra_test
