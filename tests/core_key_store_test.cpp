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
#include "core/key_pages.h"
#include "core/key_store.h"
#include "core/parser.h"
#include "tests/support/harness.h"

namespace keldra_test {
namespace {

using keldra::keyentry;
using keldra::KeyStore;
using keldra::MAX_KEY_LENGTH;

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

TEST(IdSort, IdsThatShareDigitsAreStillOrdered) {
  // The passes over digits (bits 0-10, 11-21, 22-31) every id shares are
  // skipped; an odd number of passes leaves the result in the scratch
  // array, to be copied back.
  for (const std::vector<uint32_t> &ids :
       {std::vector<uint32_t>{0x0302, 0x0301, 0x0303, 0x0300},     // 1 pass
        std::vector<uint32_t>{0x1002, 0x0801, 0x1001, 0x0802},     // 2
        std::vector<uint32_t>{0x00C00002, 0x00000001, 0x00400003}, // 2, apart
        std::vector<uint32_t>{0x00C00802, 0x00400801, 0x00800001, 0xFFFFFFFF,
                              0x00400800}}) { // 3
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

// The home group of an id under Fibonacci hashing in a table of 30 groups,
// the size for 200 ids.
uint32_t golden_home(uint32_t id) {
  return static_cast<uint32_t>((uint64_t{id * 2654435769u} * 30) >> 32);
}
// 200 ids 16 apart (each a block of its own, so that no map in proportion
// holds them beside the largest id), `held` of them of one home, which they
// fill past its room and the groups after it; or the next 20 of that home,
// which are not held.
std::vector<uint32_t> of_one_home(uint32_t home, size_t held, bool misses) {
  std::vector<uint32_t> ids;
  size_t at_home = 0, other = 0;
  for (uint32_t id = 1; misses ? ids.size() < 20 : ids.size() < 199; id += 16)
    if (golden_home(id) == home ? (at_home++ < held) != misses
                                : !misses && other++ < 199 - held)
      ids.push_back(id);
  if (!misses)
    ids.push_back(0xFFFFFFFFu);
  return ids;
}

// Ids in every shape a key file may have, each served by the index's form
// for it: every id is found with its key, every neighbour that is not there
// is not, a lookup reads a few places at most, and the store with its index
// takes at most twice the bytes of the ids and keys it holds.
TEST(KeyStore, EveryShapeOfIdsIsFoundInTheFormForIt) {
  using Form = keldra::KeyIndex::Form;
  struct Shape {
    const char *what;
    Form form;
    std::vector<uint32_t> (*ids)();
    // Ids not held that a lookup must read far for, if any.
    std::vector<uint32_t> (*misses)() = nullptr;
    // The bytes a table for them takes beside the keys, for each id, where
    // one map holds them best (and a kilobyte for the groups past the last
    // that a chain may reach): in proportion, 7 slots for each 4 ids, a
    // byte each, in groups of 12 that are 16 bytes, 2.4 bytes an id; in
    // blocks, a slot and a record of 8 bytes for each block of 16 ids.
    double most_besides_per_id = 0;
  };

  const Shape shapes[] = {
      {"1..n", Form::run,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; id <= 15000; ++id)
           ids.push_back(id);
         return ids;
       }},
      {"1..n but five, and the first and last kept", Form::run,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; id <= 15005; ++id)
           if (id % 3001 != 0)
             ids.push_back(id);
         return ids;
       }},
      {"even ids", Form::run,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 2; id <= 30000; id += 2)
           ids.push_back(id);
         return ids;
       }},
      {"65536 apart, one missing", Form::run,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t i = 0; i < 15000; ++i)
           if (i != 7000)
             ids.push_back(1 + i * 65536u);
         return ids;
       }},
      {"two of every three", Form::array,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; id <= 30000; ++id)
           if (id % 3 != 0)
             ids.push_back(id);
         return ids;
       }},
      {"twice as many places as ids", Form::array,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; id < 5000; ++id)
           ids.push_back(id);
         ids.push_back(10000);
         return ids;
       }},
      {"one place more than twice the ids", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; id < 5000; ++id)
           ids.push_back(id);
         ids.push_back(10001);
         return ids;
       }},
      {"at random over 2^32", Form::table,
       [] {
         std::vector<uint32_t> ids;
         std::mt19937 random(5);
         for (int i = 0; i < 15000; ++i)
           ids.push_back(static_cast<uint32_t>(random()) | 2u);
         return ids;
       },
       nullptr, 2.4},
      {"three apart", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t i = 0; i < 15000; ++i)
           ids.push_back(1 + 3 * i);
         return ids;
       },
       nullptr, 2.4},
      {"runs of 16 at random", Form::table,
       [] {
         std::vector<uint32_t> ids;
         std::mt19937 random(7);
         for (int run = 0; run < 900; ++run) {
           const uint32_t start = static_cast<uint32_t>(random()) & ~15u;
           for (uint32_t id = start; id < start + 16; ++id)
             ids.push_back(id);
         }
         return ids;
       },
       nullptr, 1.2},
      {"runs of 16 at random, and lone ids and runs of 15 among them",
       Form::table,
       [] {
         std::vector<uint32_t> ids;
         std::mt19937 random(9);
         for (int run = 0; run < 900; ++run) {
           const uint32_t start = static_cast<uint32_t>(random()) & ~15u;
           const uint32_t length = run % 7 == 0 ? 1 : run % 11 == 0 ? 15 : 16;
           for (uint32_t id = start; id < start + length; ++id)
             ids.push_back(id + (length == 15 && run % 2 == 0 ? 1 : 0));
         }
         return ids;
       },
       nullptr, 1.4},
      {"runs of 5 not on a block's start", Form::table,
       [] {
         std::vector<uint32_t> ids;
         std::mt19937 random(8);
         for (int run = 0; run < 3000; ++run) {
           const uint32_t start = static_cast<uint32_t>(random()) | 13u;
           for (uint32_t id = start; id < start + 5; ++id)
             ids.push_back(id);
         }
         return ids;
       }},
      {"one long run and the largest id", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1000; id < 16000; ++id)
           ids.push_back(id);
         ids.push_back(0xFFFFFFFFu);
         return ids;
       }},
      {"multiples of 2^20, and the largest id", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t i = 1; i < 4096; ++i)
           ids.push_back(i << 20);
         ids.push_back(0xFFFFFFFFu);
         return ids;
       },
       nullptr, 2.4},
      {"one home under the golden multiplier", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 1; ids.size() < 24; ++id)
           if ((id * 2654435769u) >> 26 == 0)
             ids.push_back(id);
         return ids;
       }},
      // Groups filled past their room, under each map: the ids placed
      // beyond a full group are found by reading on past it.
      {"one every 200, and a bunch of 9 in one stretch", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 50; id < 48000; id += 200)
           ids.push_back(id);
         for (uint32_t id = 10101; id < 10110; ++id)
           ids.push_back(id);
         return ids;
       },
       nullptr, 2.4},
      {"pairs of blocks apart, and a stretch of 15 blocks", Form::table,
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t block = 0; block < 4000; block += 40)
           for (uint32_t id = block * 16 + 16; id < block * 16 + 48; ++id)
             ids.push_back(id);
         for (uint32_t id = 16048; id < 16288; ++id)
           ids.push_back(id);
         return ids;
       },
       nullptr, 1.4},
      {"40 of 200 in one hashed home, and the largest id", Form::table,
       [] { return of_one_home(5, 40, false); },
       [] { return of_one_home(5, 40, true); }},
      {"90 of 200 in the last hashed home, and the largest id", Form::table,
       [] { return of_one_home(29, 90, false); },
       [] { return of_one_home(29, 90, true); }},
      // More than the eight groups of a lookup hold: another multiplier.
      {"100 of 200 in one hashed home, and the largest id", Form::table,
       [] { return of_one_home(5, 100, false); },
       [] { return of_one_home(5, 100, true); }},
  };
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<uint32_t> ids = shape.ids();
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Appended in order, and in no order behind a key of the first id that
    // a later line replaces: the same store either way.
    for (bool shuffled : {false, true}) {
      SCOPED_TRACE(shuffled ? "appended in no order" : "appended in order");
      std::vector<uint32_t> appended = ids;
      KeyStore store;
      if (shuffled) {
        std::shuffle(appended.begin(), appended.end(), std::mt19937(3));
        ASSERT_TRUE(store.append(entry(ids.front(), 16, 0xEE)));
      }
      for (uint32_t id : appended)
        ASSERT_TRUE(
            store.append(entry(id, 32, static_cast<unsigned char>(id))));
      ASSERT_TRUE(store.finish());
      EXPECT_EQ(store.index_form(), shape.form);
      ASSERT_EQ(store.count(), ids.size());
      size_t most = 0, missed = 0, read_missing = 0;
      for (uint32_t id : ids) {
        const keyentry *found = store.find(id);
        ASSERT_NE(found, nullptr) << id;
        ASSERT_EQ(found->id, id);
        ASSERT_EQ(found->key[31], static_cast<unsigned char>(id));
        for (uint32_t near : {id - 1, id + 1})
          if (!std::binary_search(ids.begin(), ids.end(), near)) {
            ASSERT_EQ(store.find(near), nullptr) << near;
            ASSERT_FALSE(store.is_present(near)) << near;
            ++missed;
            read_missing += store.probes_for(near);
          }
        most = std::max({most, store.probes_for(id), store.probes_for(id + 1)});
      }
      EXPECT_EQ(store.find(0), nullptr);
      if (shape.misses != nullptr) {
        for (uint32_t id : shape.misses()) {
          ASSERT_EQ(store.find(id), nullptr) << id;
          most = std::max(most, store.probes_for(id));
        }
      }
      // A run or the array is read at one place, hit or miss.
      if (shape.form == Form::table) {
        EXPECT_LE(most, keldra::KeyIndex::MAX_PROBES);
        // A miss mostly reads its home group alone, and the record of its
        // block where that is held.
        EXPECT_LE(read_missing, 3 * missed);
      } else {
        EXPECT_EQ(most, 1u);
      }
      if (ids.size() >= 10000) {
        EXPECT_LE(store.bytes(), 2 * ids.size() * (4 + 32));
      }
      // A run needs nothing beside its entries; an array a position for each
      // place from the first id to the last; a table some room of its own.
      const size_t besides = store.bytes() - store.key_bytes();
      if (shape.form == Form::run) {
        EXPECT_EQ(besides, 0u);
      } else if (shape.form == Form::array) {
        EXPECT_EQ(besides, (ids.back() - ids.front() + 1) * sizeof(uint32_t));
      } else {
        EXPECT_GT(besides, 0u);
        if (shape.most_besides_per_id > 0) {
          EXPECT_LE(besides, shape.most_besides_per_id * ids.size() + 1024);
        }
      }
    }

    // The index alone, over the same entries, bare and with absent entries
    // (id 0) before, among and behind them: it finds each id at its entry
    // and never one of another id, past either end or between its ids, with
    // no check of the entry's id to lean on. With an absent entry in each
    // hole of ids that a run or the array holds, they are a run, whose
    // holes may answer with their absent entries.
    uint32_t distances = 0;
    for (uint32_t id : ids)
      distances |= id - ids.front();
    const uint32_t step = distances == 0 ? 1 : distances & (0u - distances);
    for (const char *absent :
         {"none", "before and behind", "among", "in the holes"}) {
      SCOPED_TRACE(std::string("absent entries: ") + absent);
      const std::string where = absent;
      const bool holes = where == "in the holes";
      if (holes && shape.form == Form::table)
        continue;
      std::vector<keyentry> entries;
      std::vector<size_t> at; // of each id, its entry
      if (where == "before and behind")
        entries.insert(entries.end(), 3, entry(0, 16, 1));
      for (size_t i = 0; i < ids.size(); ++i) {
        if (where == "among" && i % 7 == 3)
          entries.push_back(entry(0, 16, 1));
        if (holes && i > 0)
          entries.insert(entries.end(), (ids[i] - ids[i - 1]) / step - 1,
                         entry(0, 16, 1));
        at.push_back(entries.size());
        entries.push_back(entry(ids[i], 16, 1));
      }
      if (where == "before and behind")
        entries.insert(entries.end(), 2, entry(0, 16, 1));
      // Behind the entries given, one of an id they do not hold, where an
      // index that read it would hold it: in the last hole below the last
      // id, or past the last where there is none. No index reads past its
      // count.
      uint32_t stray = ids.back() + 1;
      for (size_t i = ids.size() - 1; i > 0; --i)
        if (ids[i] - 1 != ids[i - 1]) {
          stray = ids[i] - 1;
          break;
        }
      entries.push_back(entry(stray, 16, 1));
      keldra::KeyIndex index;
      ASSERT_TRUE(index.build(entries.data(), entries.size() - 1));
      if (holes) {
        EXPECT_EQ(index.form(), Form::run);
      }
      auto no_key = [&](uint32_t id) {
        const keyentry *got = index.find(id);
        return got == nullptr || (holes && got->id == 0);
      };
      ASSERT_TRUE(no_key(stray));
      for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(index.find(ids[i]), &entries[at[i]]) << ids[i];
        for (uint32_t near : {ids[i] - 1, ids[i] + 1, ids[i] + 65536})
          if (!std::binary_search(ids.begin(), ids.end(), near)) {
            ASSERT_TRUE(no_key(near)) << near;
          }
      }
      if (shape.misses != nullptr) {
        for (uint32_t id : shape.misses())
          ASSERT_TRUE(no_key(id)) << id;
      }
      ASSERT_EQ(index.find(0), nullptr);
    }
  }
}

// Ids in blocks of 16 that bunch too closely for the ids in proportion: a
// group whose blocks are all full is read without its blocks' records, so
// its lookups read fewer places than the same blocks each missing one id
// (their eighth), every group alike: those of the pairs and the last
// ones, where a stretch of blocks up to the largest id runs past its home.
TEST(KeyStore, GroupsOfFullBlocksAreReadWithoutTheirRecords) {
  std::vector<uint32_t> full, partial;
  auto add_block = [&](uint32_t block) {
    for (uint32_t bit = 0; bit < 16; ++bit) {
      const uint32_t id = block * 16 + bit;
      full.push_back(id);
      if (id % 16 != 7)
        partial.push_back(id);
    }
  };
  for (uint32_t pair = 1; pair <= 200; ++pair)
    for (uint32_t block : {pair * 1207959, pair * 1207959 + 1})
      add_block(block);
  for (uint32_t block = 0x0FFFFFFFu - 19; block != 0x10000000u; ++block)
    add_block(block);
  KeyStore whole, holed;
  for (uint32_t id : full)
    ASSERT_TRUE(whole.append(entry(id, 16, static_cast<unsigned char>(id))));
  for (uint32_t id : partial)
    ASSERT_TRUE(holed.append(entry(id, 16, static_cast<unsigned char>(id))));
  ASSERT_TRUE(whole.finish());
  ASSERT_TRUE(holed.finish());
  ASSERT_EQ(whole.index_form(), keldra::KeyIndex::Form::table);
  ASSERT_EQ(holed.index_form(), keldra::KeyIndex::Form::table);
  for (uint32_t id : full) {
    ASSERT_NE(whole.find(id), nullptr) << id;
    ASSERT_EQ(whole.find(id)->key[0], static_cast<unsigned char>(id)) << id;
    if (id % 16 == 7) {
      ASSERT_EQ(holed.find(id), nullptr) << id;
      continue;
    }
    ASSERT_NE(holed.find(id), nullptr) << id;
    ASSERT_LT(whole.probes_for(id), holed.probes_for(id)) << id;
  }
  EXPECT_EQ(whole.find(0xFFFFFFFFu)->id, 0xFFFFFFFFu);
  for (uint32_t miss : {0x10000000u * 16 - 20 * 16 - 1, 1207959u * 16 - 1,
                        1207959u * 16 + 32, 201u * 1207959 * 16})
    EXPECT_EQ(whole.find(miss), nullptr) << miss;
}

// Loads of generated ids, each in one of the shapes a key file has (a run
// with a few gaps, a run of a larger step, a span with many holes, bunches,
// ids at random, absent entries among them), appended in any order with
// repeats and room made ahead anywhere, one to three loads into one store:
// after each, the store answers as a map of the last key appended for each
// id does.
TEST(KeyStore, GeneratedLoadsAnswerAsAMapOfTheLastKeyOfEachId) {
  std::mt19937 random(29);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (int round = 0; round < 240; ++round) {
    KeyStore store;
    std::map<uint32_t, keyentry> expected;
    const int loads = 1 + below(3);
    for (int load = 0; load < loads; ++load) {
      const int shape = below(6);
      SCOPED_TRACE(testing::Message()
                   << "round " << round << ", load " << load << ", shape "
                   << shape);
      // A load of a few keys, now and then: the next load meets a store of
      // one or two.
      const uint32_t n =
          1 + (below(4) == 0 ? below(3) : below(shape == 0 ? 1200 : 400));
      const uint32_t base = below(2) == 0 ? 1 : static_cast<uint32_t>(random());
      const unsigned int step = shape == 1 ? 1u << below(17) : 1;
      std::vector<uint32_t> ids;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = 0;
        switch (shape) {
        case 0: // a run, but for one id in 60
        case 1: // the same, a power of two apart
          if (below(60) == 0)
            continue;
          id = base + i * step;
          break;
        case 2: // a span with a hole in one place of three
          if (below(3) == 0)
            continue;
          id = base + i;
          break;
        case 3: // bunches of up to 40 ids, far apart
          id = (i / 40) * 0x01000193u + base + i % 40 * (1 + below(2));
          break;
        case 4: // at random, the ends of the ids among them
          id = below(50) == 0   ? 0xFFFFFFFFu
               : below(50) == 0 ? 1u
                                : static_cast<uint32_t>(random());
          break;
        default: // few, close together, with the largest id
          id = i + 1 == n ? 0xFFFFFFFFu : base + below(64);
        }
        ids.push_back(id);
      }
      const int order = below(3);
      // Half the loads have no repeated id and no absent entry: in order,
      // they are the usual load.
      const bool mixed = below(2) == 0;
      if (order == 1)
        std::reverse(ids.begin(), ids.end());
      if (order == 2)
        std::shuffle(ids.begin(), ids.end(), random);
      for (uint32_t id : ids) {
        // Room made ahead at any point of a load is a hint, no more.
        if (below(40) == 0)
          store.reserve(below(300));
        // Now and then a line of an id seen before, and an absent entry.
        for (uint32_t again : {mixed && below(8) == 0 && !expected.empty()
                                   ? expected.begin()->first
                                   : id,
                               id}) {
          keyentry e{};
          e.id = again;
          e.length = 16 + 8 * below(3);
          for (uint32_t b = 0; b < e.length; ++b)
            e.key[b] = static_cast<unsigned char>(random());
          ASSERT_TRUE(store.append(e));
          if (again != 0)
            expected[again] = e;
          if (again == id)
            break;
        }
        if (mixed && below(100) == 0) {
          keyentry absent{};
          absent.length = 16;
          ASSERT_TRUE(store.append(absent));
        }
      }
      ASSERT_TRUE(store.finish());

      ASSERT_EQ(store.count(), expected.size());
      auto same = [](const keyentry *got, const keyentry &want) {
        return got != nullptr && got->id == want.id &&
               got->length == want.length &&
               memcmp(got->key, want.key, MAX_KEY_LENGTH) == 0;
      };
      auto it = expected.begin();
      for (const keyentry &e : store) {
        ASSERT_NE(it, expected.end());
        ASSERT_TRUE(same(&e, it->second)) << e.id;
        ++it;
      }
      ASSERT_EQ(it, expected.end());
      auto at = store.begin();
      EXPECT_EQ(at == store.end(), expected.empty());
      for (size_t i = 0; i < expected.size(); ++i)
        ++at;
      EXPECT_TRUE(at == store.end());
      EXPECT_FALSE(at != store.end());
      if (!expected.empty()) {
        EXPECT_EQ((store.end() - 1)->id, expected.rbegin()->first);
        EXPECT_FALSE(store.begin() == store.end());
      }
      for (const auto &[id, want] : expected) {
        ASSERT_TRUE(same(store.find(id), want)) << id;
        // A store that is no run finds nothing through the run's lookup.
        ASSERT_EQ(store.find_in_run(id),
                  store.is_run() ? store.find(id) : nullptr)
            << id;
        for (uint32_t near : {id - 2, id - 1, id + 1, id + 2, id ^ 0x80000000u,
                              static_cast<uint32_t>(random())})
          if (expected.count(near) == 0) {
            ASSERT_EQ(store.find(near), nullptr) << near;
            ASSERT_EQ(store.find_in_run(near), nullptr) << near;
          }
      }
      EXPECT_EQ(store.find(0), nullptr);
      EXPECT_LE(store.key_bytes(),
                (expected.size() + expected.size() / 32 + 1) *
                        sizeof(keyentry) +
                    keldra::KeyPages::page_size());
    }
  }
}

// Keys written straight into the store's room are appended a batch at a
// time, as the parser appends them: whatever the batches, and wherever the
// ids stop ascending or change their step (at a batch's edge among them),
// the store is the one that appending the same keys one by one makes.
TEST(KeyStore, KeysWrittenInTheRoomAndAppendedInBatchesAreAppendedKeys) {
  std::mt19937 random(31);
  const size_t n = 3000;
  for (const std::vector<size_t> &batches :
       {std::vector<size_t>{n}, std::vector<size_t>{1, n - 1},
        std::vector<size_t>{0, 7, 0, 1000, 993, 1000},
        std::vector<size_t>{409, 409, 409, 409, 409, 409, 409, 137}}) {
    // Each batch's edge in turn, and no edge, is where the ids change.
    std::vector<size_t> edges{0};
    for (size_t at = 0, b = 0; b + 1 < batches.size(); ++b)
      edges.push_back(at += batches[b]);
    for (size_t edge : edges) {
      // Ids one apart, and four apart: a run of its own step.
      for (const uint32_t stride : {1u, 4u})
        for (const char *change : {"descends", "steps wider", "none"}) {
          SCOPED_TRACE(testing::Message()
                       << batches.size() << " batches, at " << edge << ", "
                       << change << ", ids " << stride << " apart");
          std::vector<uint32_t> ids;
          for (uint32_t i = 0; i < n; ++i)
            ids.push_back(1 + i * stride);
          if (edge > 0 && std::string(change) == "descends")
            std::swap(ids[edge - 1], ids[edge]);
          if (edge > 0 && std::string(change) == "steps wider")
            for (size_t i = edge; i < n; ++i)
              ids[i] += 1;
          KeyStore appended, written;
          size_t next = 0;
          for (size_t batch : batches) {
            for (size_t left = batch; left > 0;) {
              keyentry *slot = written.room();
              ASSERT_NE(slot, nullptr);
              const size_t fits = std::min<size_t>(
                  left, static_cast<size_t>(written.room_end() - slot));
              ASSERT_GT(fits, 0u);
              for (size_t k = 0; k < fits; ++k, ++next) {
                const keyentry e = entry(ids[next], 16 + 8 * (next % 3),
                                         static_cast<unsigned char>(random()));
                slot[k] = e;
                ASSERT_TRUE(appended.append(e));
              }
              written.append_written(fits);
              left -= fits;
            }
            written.append_written(0);
          }
          ASSERT_TRUE(appended.finish());
          ASSERT_TRUE(written.finish());
          EXPECT_EQ(written.index_form(), appended.index_form());
          ASSERT_EQ(written.count(), n);
          for (uint32_t id : ids) {
            const keyentry *got = written.find(id), *want = appended.find(id);
            ASSERT_NE(got, nullptr) << id;
            ASSERT_NE(want, nullptr) << id;
            EXPECT_EQ(got->length, want->length) << id;
            EXPECT_EQ(memcmp(got->key, want->key, MAX_KEY_LENGTH), 0) << id;
          }
          EXPECT_EQ(written.find(ids.back() + 1), nullptr);
        }
    }
  }
}

// A run with a few gaps is held as a run, the gaps as absent entries: the
// lookups, the count and the iterators know only the keys, and the pages
// hold the run's places, no more. Where the room appended to holds the
// places the entries move up in it; where it does not, to pages of their
// own (a store of 1636 entries grows a room of 1638, short of 1639). The
// places of 512 fill five pages of 4096 bytes exactly.
TEST(KeyStore, TheGapsOfARunAreNoKeys) {
  for (uint32_t last : {1000u, 1639u, 512u}) {
    SCOPED_TRACE(last);
    const std::vector<uint32_t> gaps = {2, 500, last - 1};
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= last; ++id)
      if (std::find(gaps.begin(), gaps.end(), id) == gaps.end())
        ids.push_back(id);
    KeyStore store;
    for (uint32_t id : ids)
      ASSERT_TRUE(store.append(entry(id, 16, static_cast<unsigned char>(id))));
    ASSERT_TRUE(store.finish());
    ASSERT_EQ(store.index_form(), keldra::KeyIndex::Form::run);
    EXPECT_EQ(store.count(), ids.size());
    ASSERT_TRUE(store.is_run());
    for (uint32_t gap : gaps) {
      EXPECT_EQ(store.find(gap), nullptr) << gap;
      EXPECT_EQ(store.find_in_run(gap), nullptr) << gap;
      EXPECT_FALSE(store.is_present(gap)) << gap;
    }
    EXPECT_EQ(store.find_in_run(last)->id, last);
    EXPECT_EQ(store.find_in_run(last + 1), nullptr);
    EXPECT_EQ(store.find_in_run(0), nullptr);
    for (uint32_t id : ids)
      ASSERT_EQ(store.find(id)->key[0], static_cast<unsigned char>(id)) << id;
    std::vector<uint32_t> seen;
    for (const keyentry &e : store)
      seen.push_back(e.id);
    EXPECT_EQ(seen, ids);
    EXPECT_EQ((store.end() - 1)->id, last);
    EXPECT_EQ((store.end() - 2)->id, last - 2);
    const size_t page = keldra::KeyPages::page_size();
    EXPECT_EQ(store.key_bytes(),
              (last * sizeof(keyentry) + page - 1) / page * page);
  }
}

// A run keeps its form with up to one gap for each 32 keys, and one more;
// past that its ids are indexed as they are, and every answer is the same.
TEST(KeyStore, ARunHoldsOneGapForEach32KeysAndOneMore) {
  using Form = keldra::KeyIndex::Form;
  struct Case {
    size_t keys, gaps;
    Form form;
  };
  for (const Case c : {Case{310, 10, Form::run}, Case{310, 11, Form::array},
                       Case{320, 11, Form::run}, Case{320, 12, Form::array}}) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys, " << c.gaps);
    // The gaps spread among the keys from id 2 on.
    std::vector<uint32_t> ids, holes;
    for (uint32_t id = 1; ids.size() < c.keys; ++id) {
      if (holes.size() < c.gaps && id % 20 == 2) {
        holes.push_back(id);
        continue;
      }
      ids.push_back(id);
    }
    KeyStore store;
    for (uint32_t id : ids)
      ASSERT_TRUE(store.append(entry(id, 16, static_cast<unsigned char>(id))));
    ASSERT_TRUE(store.finish());
    EXPECT_EQ(store.index_form(), c.form);
    EXPECT_EQ(store.count(), c.keys);
    for (uint32_t id : ids)
      ASSERT_EQ(store.find(id)->key[0], static_cast<unsigned char>(id)) << id;
    for (uint32_t id : holes)
      EXPECT_EQ(store.find(id), nullptr) << id;
    EXPECT_EQ(store.find(ids.back() + 1), nullptr);
  }
}

// Whatever room a load makes ahead for its keys, the store keeps whole
// pages for its entries and no more; and an entry of id 0, absent by
// definition, is not kept at all.
TEST(KeyStore, IsSizedToItsKeys) {
  const size_t page = keldra::KeyPages::page_size();
  auto pages_for = [&](size_t entries) {
    return (entries * sizeof(keyentry) + page - 1) / page * page;
  };
  // Comments make the text far longer than its keys: room for many more.
  std::string text;
  for (uint32_t id = 1; id <= 500; ++id)
    text += "# a comment that takes room\n" + std::to_string(id * 7) + ";" +
            std::string(32, 'a') + "\n";
  text += "1;" + std::string(64, 'b') + "\n";
  KeyStore store;
  keldra::Parser parser("keys.txt", "");
  ASSERT_FALSE(parser.parse_text(&store, text.data(), text.size()));
  EXPECT_EQ(store.count(), 501u);
  EXPECT_EQ(store.key_bytes(), pages_for(501));

  // Past its first thousand lines a load guesses how many keys the rest
  // holds, and the guess may be far off either way: the rest far denser
  // (comments first), far sparser (comments last), or the densest text
  // there is, a one-digit id on every line, whose guess runs past the room.
  struct Guess {
    const char *what;
    std::string text;
    size_t digits;
    std::vector<uint32_t> ids; // ascending
  };
  auto key_line = [](uint32_t id, size_t digits) {
    return std::to_string(id) + ";" + hex_digits(digits, id) + "\n";
  };
  std::vector<Guess> guesses(3);
  guesses[0].what = "comments first";
  guesses[0].digits = 48;
  for (uint32_t line = 1; line <= 1500; ++line)
    guesses[0].text += "# " + std::string(200, 'c') + "\n";
  for (uint32_t id = 1; id <= 6000; ++id) {
    guesses[0].text += key_line(id, 48);
    guesses[0].ids.push_back(id);
  }
  guesses[1].what = "comments last";
  guesses[1].digits = 64;
  for (uint32_t id = 1; id <= 2000; ++id) {
    guesses[1].text += key_line(id, 64);
    guesses[1].ids.push_back(id);
  }
  for (uint32_t line = 1; line <= 3000; ++line)
    guesses[1].text += "# " + std::string(100, 'c') + "\n";
  guesses[2].what = "one-digit ids";
  guesses[2].digits = 32;
  for (uint32_t line = 0; line < 5000; ++line)
    guesses[2].text += key_line(line % 9 + 1, 32);
  guesses[2].ids = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Guess &g : guesses) {
    SCOPED_TRACE(g.what);
    KeyStore guessed;
    keldra::Parser guessing("keys.txt", "");
    ASSERT_FALSE(guessing.parse_text(&guessed, g.text.data(), g.text.size()));
    EXPECT_EQ(guessed.count(), g.ids.size());
    EXPECT_EQ(guessed.key_bytes(), pages_for(g.ids.size()));
    for (uint32_t id : g.ids) {
      const keyentry *found = guessed.find(id);
      ASSERT_NE(found, nullptr) << id;
      ASSERT_EQ(std::vector<unsigned char>(found->key, found->key + found->length),
                decode_hex(hex_digits(g.digits, id)))
          << id;
    }
    EXPECT_EQ(guessed.find(g.ids.back() + 1), nullptr);
    EXPECT_EQ(guessed.find(0), nullptr);
  }

  KeyStore with_absent;
  ASSERT_TRUE(with_absent.append(entry(0, 16, 1)));
  for (uint32_t id = 1; id <= 3000; ++id)
    ASSERT_TRUE(with_absent.append(entry(id * 3, 16, 2)));
  ASSERT_TRUE(with_absent.finish());
  EXPECT_EQ(with_absent.count(), 3000u);
  EXPECT_EQ(with_absent.begin()->id, 3u);
  EXPECT_EQ(with_absent.key_bytes(), pages_for(3000));

  // Told to expect far more than the room made so far: the room still
  // grows as the entries come, and the store keeps what they need.
  KeyStore expecting;
  expecting.expect(100000);
  for (uint32_t id = 1; id <= 3000; ++id)
    ASSERT_TRUE(expecting.append(entry(id, 24, static_cast<unsigned char>(id))));
  ASSERT_TRUE(expecting.finish());
  EXPECT_EQ(expecting.count(), 3000u);
  EXPECT_EQ(expecting.find(3000)->key[23], static_cast<unsigned char>(3000));
  EXPECT_EQ(expecting.key_bytes(), pages_for(3000));
}

// Room asked for ahead beyond what memory can address, whose bytes would
// wrap to a few, is refused: the entries appended stay, and more follow.
TEST(KeyStore, RoomAheadBeyondMemoryIsRefused) {
  // 1025 entries: a count that wraps the room to one entry fewer asks for
  // 40960 bytes, ten pages exactly, too few for them.
  KeyStore store;
  for (uint32_t id = 1; id <= 1025; ++id)
    ASSERT_TRUE(store.append(entry(id, 16, static_cast<unsigned char>(id))));
  const size_t wraps = SIZE_MAX / sizeof(keyentry) + 1; // times 40: 24 bytes
  for (size_t more : {wraps - 1025, SIZE_MAX - 1025, SIZE_MAX})
    store.reserve(more);
  for (uint32_t id = 1026; id <= 1100; ++id)
    ASSERT_TRUE(store.append(entry(id, 16, static_cast<unsigned char>(id))));
  ASSERT_TRUE(store.finish());
  ASSERT_EQ(store.count(), 1100u);
  for (uint32_t id = 1; id <= 1100; ++id)
    ASSERT_EQ(store.find(id)->key[0], static_cast<unsigned char>(id)) << id;
}

TEST(KeyStore, ALaterLoadAddsAndReplacesAndAnEmptyStoreFindsNothing) {
  KeyStore store;
  EXPECT_TRUE(store.finish());
  EXPECT_EQ(store.find(1), nullptr);
  // Absent entries alone are no load at all.
  ASSERT_TRUE(store.append(entry(0, 16, 0x77)));
  EXPECT_TRUE(store.finish());
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.key_bytes(), 0u);
  // One key held, then a later load out of order around it.
  ASSERT_TRUE(store.append(entry(9, 32, 0x11)));
  ASSERT_TRUE(store.finish());
  for (uint32_t id : {5u, 1u})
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
  EXPECT_EQ(store.key_bytes(), 0u) << "the pages went";
  EXPECT_EQ(store.bytes(), 0u);
}

// Ids on both sides of 2^31, out of order: every bit of the id orders them.
TEST(KeyStore, IdsThatDifferInTheirTopBitAreApart) {
  const uint32_t top = 0x80000000u;
  KeyStore store;
  for (uint32_t id : {top + 5, 5u, 1u, top + 1, top - 1, 0xFFFFFFFFu, 3u})
    ASSERT_TRUE(store.append(entry(id, 16, static_cast<unsigned char>(id))));
  ASSERT_TRUE(store.finish());
  EXPECT_EQ(store.count(), 7u);
  std::vector<uint32_t> seen;
  for (const keyentry &e : store) {
    seen.push_back(e.id);
    EXPECT_EQ(e.key[0], static_cast<unsigned char>(e.id));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3, 5, top - 1, top + 1, top + 5,
                                         0xFFFFFFFFu}));
  for (uint32_t id : seen)
    EXPECT_EQ(store.find(id)->id, id);
  for (uint32_t id : {top, top + 3, 0u, 2u})
    EXPECT_EQ(store.find(id), nullptr) << id;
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

// Key pages are whole pages, zeroed, and none at all for no bytes or for
// more than memory can address; they shrink by whole pages, move with their
// owner, and a second map replaces the first.
TEST(KeyPages, WholeZeroedPagesOrNone) {
  using keldra::KeyPages;
  const size_t page = KeyPages::page_size();
  ASSERT_GE(page, 4096u);
  ASSERT_EQ(page & (page - 1), 0u);
  KeyPages pages;
  EXPECT_FALSE(pages.lock()) << "no pages to lock";
  EXPECT_FALSE(pages.locked());
  EXPECT_EQ(pages.lock_error(), 0) << "no call refused";
  EXPECT_EQ(pages.dump_error(), 0) << "no call refused";
  for (size_t bytes : {size_t{0}, SIZE_MAX, SIZE_MAX - page + 1}) {
    EXPECT_FALSE(pages.map(bytes)) << bytes;
    EXPECT_FALSE(pages);
    EXPECT_EQ(pages.data(), nullptr);
    EXPECT_EQ(pages.size(), 0u);
    EXPECT_FALSE(pages.dump_excluded());
  }
  for (size_t bytes : {size_t{1}, page - 1, page, page + 1, 3 * page}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(pages.map(bytes));
    ASSERT_TRUE(pages);
    const size_t whole = (bytes + page - 1) / page * page;
    ASSERT_EQ(pages.size(), whole);
    EXPECT_EQ(std::count(pages.data(), pages.data() + whole, 0),
              static_cast<std::ptrdiff_t>(whole));
    EXPECT_TRUE(pages.dump_excluded());
    EXPECT_EQ(pages.dump_error(), 0);
    EXPECT_EQ(pages.lock(), pages.locked());
    memset(pages.data(), 0x5a, whole);
  }
  // Of three pages, those past the bytes kept go; a shrink to nothing or to
  // more than is held keeps them all.
  ASSERT_EQ(pages.size(), 3 * page);
  for (size_t bytes : {size_t{0}, 3 * page, 5 * page})
    pages.shrink(bytes);
  EXPECT_EQ(pages.size(), 3 * page);
  pages.shrink(page + 1);
  EXPECT_EQ(pages.size(), 2 * page);
  EXPECT_EQ(pages.data()[2 * page - 1], 0x5a);
  KeyPages moved(std::move(pages));
  EXPECT_FALSE(pages);
  EXPECT_EQ(pages.size(), 0u);
  // Moved from: nothing held, so nothing locked and no call refused.
  EXPECT_FALSE(pages.locked());
  EXPECT_EQ(pages.lock_error(), 0);
  EXPECT_EQ(pages.dump_error(), 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.size(), 2 * page);
  EXPECT_TRUE(moved.dump_excluded());
  KeyPages assigned;
  ASSERT_TRUE(assigned.map(1));
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(assigned.size(), 2 * page);
  EXPECT_EQ(assigned.data()[0], 0x5a);
  assigned.release();
  EXPECT_FALSE(assigned);
  EXPECT_EQ(assigned.size(), 0u);
  EXPECT_FALSE(assigned.locked());
}

// Keys are decoded straight into the store's pages: a key line that turns
// out wrong leaves none of its bytes there, in the room it was decoded into.
TEST(KeyStore, AKeyLineCutShortLeavesNothingInThePages) {
  // 31 bytes decoded, in groups and one by one, before the digit that is not.
  const std::string cut = "2;" + [] {
    std::string hex;
    for (int i = 0; i < 31; ++i)
      hex += "5a";
    return hex;
  }() + "x5\n";
  for (const std::string &text :
       {"1;" + std::string(64, 'b') + "\n" + cut, cut}) {
    KeyStore store;
    keldra::Parser parser("keys.txt", "");
    EXPECT_TRUE(parser.parse_text(&store, text.data(), text.size()));
    EXPECT_FALSE(store.is_present(2));
    if (store.count() == 0)
      continue; // no pages are left at all
    ASSERT_TRUE(store.is_present(1));
    const auto *pages =
        reinterpret_cast<const unsigned char *>(&*store.begin());
    const std::vector<unsigned char> part(8, 0x5a);
    EXPECT_EQ(
        std::search(pages, pages + store.key_bytes(), part.begin(), part.end()),
        pages + store.key_bytes());
  }
}

} // namespace
} // namespace keldra_test
