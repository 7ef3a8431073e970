// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The host's two key queries.
#include "tests/support/harness.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace keldra_test {
namespace {

// The values a host has compiled in, whatever the header says.
static_assert(INVALID_KEY_VERSION == 0xFFFFFFFFu, "");
static_assert(BUFFER_TOO_SMALL == 100u, "");
constexpr unsigned int INVALID = INVALID_KEY_VERSION;
constexpr unsigned int TOO_SMALL = BUFFER_TOO_SMALL;

// The first argument counts hex digits, two to a byte: 32, 48 and 64 digits are keys of 16, 24 and
// 32 bytes.
const std::string H32 = hex_digits(32, 11);
const std::string H48 = hex_digits(48, 12);
const std::string H64 = hex_digits(64, 13);

// Keys 1 (16 bytes), 7 (32 bytes) and 9 (24 bytes), among others of 16
// bytes as the layout has them: every answer the same in each form of the
// store's index (ids far apart, a run with a gap at 8, few ids in a span).
struct Layout {
  const char *name;
  std::vector<unsigned int> ids;
};

// The tests below count on each layout holding 1, 7 and 9 and leaving out 0, 8 and 10. Id 2 is in
// the run alone, so a test asking for it has to consult held() first.
const Layout LAYOUTS[] = {{"far_apart", {1, 7, 9}},
                          {"run_with_a_gap", {1, 2, 3, 4, 5, 6, 7, 9}},
                          {"few_in_a_span", {1, 3, 5, 7, 9}}};

class KeyQueries : public PluginTest,
                   public testing::WithParamInterface<Layout> {
protected:
  // The load needs the base fixture set up first. A fatal failure here keeps googletest from
  // running the test's body, so no query is judged against a store that did not load.
  void SetUp() override {
    PluginTest::SetUp();
    std::string text;
    for (unsigned int id : GetParam().ids)
      text += std::to_string(id) + ";" +
              (id == 1 ? H32 : id == 7 ? H64 : id == 9 ? H48
                                                       : hex_digits(32, id)) +
              "\n";
    ASSERT_EQ(load_text(text), 0);
  }
  bool held(unsigned int id) const {
    const auto &ids = GetParam().ids;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

INSTANTIATE_TEST_SUITE_P(EachIndex, KeyQueries, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &layout) {
                           // This becomes the last part of the test's name, where googletest takes
                           // only letters, digits and underscores, and no name twice.
                           return std::string(layout.param.name);
                         });

TEST_P(KeyQueries, LatestVersionIsOneForPresentIdsOnly) {
  for (unsigned int id : GetParam().ids)
    EXPECT_EQ(plugin().get_latest_key_version(id), 1u) << id;
  // The largest id has the same bits as INVALID, so it must be looked up as an id like the rest
  // and found absent.
  for (unsigned int id : {0u, 2u, 8u, 10u, 4294967295u})
    if (!held(id)) {
      EXPECT_EQ(plugin().get_latest_key_version(id), INVALID) << id;
    }
}

TEST_P(KeyQueries, WrongVersionOrAbsentIdTouchesNothing) {
  struct Case {
    unsigned int id, version;
  };
  // Id 1 is present and asked with wrong versions, one of them the answer a failed version query
  // gives; 8 and 0 are absent and asked with version 1, which a present key would accept.
  for (const Case c :
       {Case{1, 2}, Case{1, 0}, Case{1, INVALID}, Case{8, 1}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.id << " v" << c.version);
    unsigned char dst[64];
    // A known fill makes a stray write show. The capacity of 64 is no key's length here, so a
    // length written back would show too.
    memset(dst, 0xA5, sizeof dst);
    unsigned int buflen = sizeof dst;
    EXPECT_EQ(plugin().get_key(c.id, c.version, dst, &buflen), INVALID);
    EXPECT_EQ(buflen, sizeof dst);
    for (unsigned char b : dst)
      ASSERT_EQ(b, 0xA5);
  }
  EXPECT_EQ(plugin().get_latest_key_version(8), INVALID);
}

TEST_P(KeyQueries, CapacityDecidesBetweenCopyAndTooSmall) {
  struct Case {
    const char *what;
    unsigned int id;
    unsigned int capacity;
    bool null_dst;
    unsigned int result;
    unsigned int length;
  };
  // The length comes back whether or not the key fits, so a caller can ask with capacity 0 and
  // then allocate. A null buffer with enough capacity is a success that copies nothing. The
  // largest capacity is safe to claim over 64 real bytes because the key has only 32.
  const Case cases[] = {
      {"16 into exactly 16", 1, 16, false, 0, 16},
      {"16 into 64", 1, 64, false, 0, 16},
      {"32 into 31", 7, 31, false, TOO_SMALL, 32},
      {"32 into the largest capacity", 7, 0xFFFFFFFF, false, 0, 32},
      {"24 into 64", 9, 64, false, 0, 24},
      {"24, capacity 0, no buffer", 9, 0, true, TOO_SMALL, 24},
      {"24, capacity 24, no buffer", 9, 24, true, 0, 24},
      {"16, capacity 0, with a buffer", 1, 0, false, TOO_SMALL, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char dst[64];
    memset(dst, 0xA5, sizeof dst);
    unsigned int buflen = c.capacity;
    EXPECT_EQ(plugin().get_key(c.id, 1, c.null_dst ? nullptr : dst, &buflen),
              c.result);
    EXPECT_EQ(buflen, c.length);
    const bool copied = c.result == 0 && !c.null_dst;
    const auto expected = decode_hex(c.id == 1 ? H32 : c.id == 7 ? H64 : H48);
    // The whole buffer is checked, not just the key: for 16 into 64, bytes 0 to 15 are the key's
    // and 16 to 63 still the fill. A refused copy must leave all 64 alone.
    for (size_t i = 0; i < sizeof dst; ++i) {
      const bool key_byte = copied && i < c.length;
      ASSERT_EQ(dst[i], key_byte ? expected[i] : 0xA5) << "byte " << i;
    }
  }
}

TEST_P(KeyQueries, AfterDeinitNothingIsServed) {
  EXPECT_EQ(loaded->deinit(), 0);
  for (unsigned int id : {0u, 1u, 7u, 9u, 4294967295u}) {
    // Room enough for any of the three keys, so the refusal cannot be one of capacity.
    unsigned int buflen = 32;
    EXPECT_EQ(plugin().get_latest_key_version(id), INVALID);
    EXPECT_EQ(plugin().get_key(id, 1, nullptr, &buflen), INVALID);
    EXPECT_EQ(buflen, 32u);
  }
}

// Sizes on either side of where the search gains a level (16, 256, 4096 ids),
// with the largest possible id in some, every id present and absent asked.
class KeyQueriesBySize : public PluginTest {};

TEST_F(KeyQueriesBySize, EveryIdIsFoundAndNoOtherAtEverySize) {
  struct Case {
    size_t count;
    bool largest_id;
  };
  for (const Case c :
       {Case{1, false}, Case{2, true}, Case{16, false}, Case{17, true},
        Case{256, true}, Case{257, false}, Case{4096, false}, Case{4097, true},
        Case{15000, false}}) {
    SCOPED_TRACE(testing::Message() << c.count << " keys");
    std::vector<unsigned int> ids = {1};
    // Gives 1, 8, 11, 14 and so on: ascending, as the binary search below needs, and with both
    // neighbours of each id free to be asked as absent.
    while (ids.size() < c.count)
      ids.push_back(5 + 3 * static_cast<unsigned int>(ids.size()));
    // Replacing the last id keeps the order and the count; a lone id stays 1.
    if (c.largest_id && c.count > 1)
      ids.back() = 4294967295u;
    std::string text;
    for (unsigned int id : ids)
      text += std::to_string(id) + ";" + hex_digits(32, id) + "\n";

    // SetUp ran once for the whole test, so each size has to start the plugin afresh before its
    // own load.
    restart();
    ASSERT_EQ(load_text(text), 0);
    const EncryptionInterface &keys = plugin();
    std::vector<unsigned int> absent = {0, 2, 3, 4, ids.back() - 1};
    // One past the largest id would wrap to 0, and that id is itself present then.
    if (ids.back() != 4294967295u)
      absent.insert(absent.end(), {ids.back() + 1, 4294967295u});
    for (size_t i = 1; i + 1 < ids.size(); ++i) {
      absent.push_back(ids[i] + 1);
      absent.push_back(ids[i] - 1);
    }
    for (unsigned int id : ids) {
      unsigned char dst[16];
      unsigned int buflen = sizeof dst;
      ASSERT_EQ(keys.get_key(id, 1, dst, &buflen), 0u) << id;
      ASSERT_EQ(buflen, 16u);
      ASSERT_EQ(std::vector<unsigned char>(dst, dst + 16),
                decode_hex(hex_digits(32, id)))
          << id;
    }
    for (unsigned int id : absent) {
      if (std::binary_search(ids.begin(), ids.end(), id))
        continue;
      ASSERT_EQ(keys.get_latest_key_version(id), INVALID) << id;
      // A present key of 16 bytes would answer 0 to this, even without a buffer.
      unsigned int buflen = 16;
      ASSERT_EQ(keys.get_key(id, 1, nullptr, &buflen), INVALID) << id;
    }
  }
}

// Runs of sixteen ids at random, each on a block of sixteen, and the
// block of the largest id: keys of every length found whole, and no id
// beside a run, between runs or past either end.
TEST_F(KeyQueriesBySize, RunsAtRandomAreFoundWithKeysOfEveryLength) {
  std::vector<unsigned int> ids = {1};
  // A fixed seed gives the same ids on each run, so a failure can be repeated.
  std::mt19937 random(21);
  for (int run = 0; run < 900; ++run) {
    // Clearing the low four bits puts the start on a multiple of sixteen: 0x1234 becomes 0x1230,
    // and the run is 0x1230 to 0x123F.
    const unsigned int start = static_cast<unsigned int>(random()) & ~15u;
    for (unsigned int id = start; id < start + 16; ++id)
      ids.push_back(id);
  }
  // Sixteen ids, ending when the increment past 0xFFFFFFFF wraps to 0; a test against an upper
  // bound could not end it.
  for (unsigned int id = 0xFFFFFFF0u; id != 0; ++id)
    ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // Two runs may fall on the same block. unique() only drops neighbours that are equal, hence the
  // sort before it, which the binary search further down needs as well.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Lengths alternate inside a run: ids with remainder 0, 1 and 2 get 32, 48 and 64 digits, so a
  // length taken from a neighbouring entry shows.
  auto digits = [](unsigned int id) { return size_t{32} + 16 * (id % 3); };
  std::string text;
  for (unsigned int id : ids)
    text += std::to_string(id) + ";" + hex_digits(digits(id), id) + "\n";
  ASSERT_EQ(load_text(text), 0);
  const EncryptionInterface &keys = plugin();
  for (unsigned int id : ids) {
    unsigned char dst[32];
    unsigned int buflen = sizeof dst;
    ASSERT_EQ(keys.get_key(id, 1, dst, &buflen), 0u) << id;
    // Built from the returned length, so a wrong length fails the comparison as surely as a wrong
    // byte.
    ASSERT_EQ(std::vector<unsigned char>(dst, dst + buflen),
              decode_hex(hex_digits(digits(id), id)))
        << id;
  }
  std::vector<unsigned int> absent = {0, ids[1] - 1};
  // Besides the direct neighbours, this asks the same place in the next block and the id with
  // equal low sixteen bits. Sums past the largest id wrap, as 4294967295 + 16 gives 15, and those
  // that hit a present id are passed over below.
  for (unsigned int id : ids)
    absent.insert(absent.end(), {id - 1, id + 1, id + 16, id + 65536});
  for (unsigned int id : absent) {
    if (std::binary_search(ids.begin(), ids.end(), id))
      continue;
    ASSERT_EQ(keys.get_latest_key_version(id), INVALID) << id;
    unsigned int buflen = 32;
    ASSERT_EQ(keys.get_key(id, 1, nullptr, &buflen), INVALID) << id;
  }
}

} // namespace
} // namespace keldra_test
