// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The plugin core's text parser, met directly: key file text in memory in,
// a key store and the host's reports out. No file and no dlopen: what the
// grouped key decoder may read, and where a text ends, are seen here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/parser.h"
#include "tests/support/harness.h"

namespace keldra_test {
namespace {

using keldra::keyentry;
using keldra::KeyStore;

constexpr char NAME[] = "mem.txt";

// Parses `text` from a block of exactly its size, so that a read past its
// end falls outside the block (as a sanitizer sees it).
bool parse(const std::string &text, KeyStore &store) {
  minihost::clear_reports();
  std::vector<char> exact(text.begin(), text.end());
  keldra::Parser parser(NAME, "");
  return parser.parse_text(&store, exact.data(), exact.size());
}

std::vector<unsigned char> key_of(const KeyStore &store, uint32_t id) {
  const keldra::keyentry *e = store.find(id);
  return e ? std::vector<unsigned char>(e->key, e->key + e->length)
           : std::vector<unsigned char>{};
}

TEST(CoreParser, KeysOfEveryLengthAtTheVeryEndOfTheText) {
  for (size_t digits : {32u, 48u, 64u}) {
    for (const char *end : {"", "\n", "\r\n", " # note"}) {
      SCOPED_TRACE(std::to_string(digits) + " digits, then '" + end + "'");
      const std::string hex = hex_digits(digits, static_cast<unsigned>(digits));
      KeyStore store;
      ASSERT_FALSE(parse("1;" + hex + end, store));
      EXPECT_EQ(key_of(store, 1), decode_hex(hex));
      EXPECT_TRUE(minihost::reports().empty());
    }
  }
}

TEST(CoreParser, TheTextEndsAtItsFirstNulWhateverFollows) {
  const std::string h32 = hex_digits(32, 1), h64 = hex_digits(64, 2);
  KeyStore store;
  // The NUL ends a key of 16 bytes whose grouped decode would otherwise run
  // on into the digits behind it.
  ASSERT_FALSE(parse("2;" + h64 + "\n1;" + h32 + std::string(1, '\0') +
                         h32 + "\n3;" + h32,
                     store));
  EXPECT_EQ(key_of(store, 1), decode_hex(h32));
  EXPECT_EQ(store.count(), 2u);
}

TEST(CoreParser, ErrorsNameTheTextAndKeepTheKeysBeforeThem) {
  const std::string h32 = hex_digits(32, 3);
  struct Case {
    std::string text;
    const char *reason;
    unsigned int line;
    unsigned long column;
    size_t kept;
  };
  for (const Case &c : {
           Case{"", "System key id 1 is missing", 0, 1, 0},
           Case{"x", "Syntax error", 1, 1, 0},
           Case{"#", "System key id 1 is missing", 1, 1, 0},
           Case{"2;" + h32 + "\n3;" + h32, "System key id 1 is missing", 2, 1,
                2},
           Case{"1;" + h32 + "\n2;" + h32.substr(0, 31), "Invalid key", 2, 33,
                1},
           Case{"1;" + h32 + "\n7;" + h32 + "\n9;" + h32 + "0", "Invalid key",
                3, 35, 2},
           Case{"1;" + h32 + "\n 4294967296;" + h32, "Invalid key id", 2, 11,
                1},
       }) {
    SCOPED_TRACE(c.text);
    KeyStore store;
    EXPECT_TRUE(parse(c.text, store));
    expect_only_report(text_error(c.reason, NAME, c.line, c.column));
    EXPECT_EQ(store.count(), c.kept) << "the keys before the error stay";
  }
}

// Generated key files, read as a load reads them: ids of one to ten digits,
// some with leading zeros (up to sixteen digits in all), keys of each
// length with their digits in either case, comments,
// blank lines and leading blanks among them; ids in order, one apart or
// more, and in no order. Some texts have long lines first, so that the
// guess at the keys to come falls short and the room the keys are decoded
// into runs out again and again. The store each makes is the one that
// appending the same keys one by one makes: the same keys, the same order,
// the same form of index.
TEST(CoreParser, GeneratedTextsLoadAsTheirKeysAppendedOneByOne) {
  std::mt19937_64 random(43);
  auto below = [&](uint64_t n) { return random() % n; };
  const char *const digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
  for (int round = 0; round < 30; ++round) {
    const int shape = round % 5;
    SCOPED_TRACE(testing::Message() << "round " << round << ", shape " << shape);
    const size_t n = round % 3 == 0 ? 2500 + below(1500) : 1 + below(700);
    std::vector<uint32_t> ids{1};
    uint32_t last = 1;
    while (ids.size() < n) {
      uint32_t id = 0;
      switch (shape) {
      case 0: // 1 to n
        id = ++last;
        break;
      case 1: // ascending, some steps wider than one
        id = last += 1 + static_cast<uint32_t>(below(4) == 0 ? below(5) : 0);
        break;
      case 2: { // of every number of digits, 1 to 10, in no order
        const unsigned int length = 1 + static_cast<unsigned int>(below(10));
        uint64_t low = 1;
        for (unsigned int d = 1; d < length; ++d)
          low *= 10;
        const uint64_t high = std::min<uint64_t>(low * 10 - 1, 0xFFFFFFFFu);
        id = static_cast<uint32_t>(low + below(high - low + 1));
        break;
      }
      case 3: // at random over the whole range
        id = static_cast<uint32_t>(random()) | 1u;
        break;
      default: // 1 to n, shuffled below
        id = ++last;
      }
      ids.push_back(id);
    }
    if (shape >= 2)
      std::shuffle(ids.begin(), ids.end(), random);
    const bool long_lines_first = below(2) == 0;

    std::string text;
    KeyStore appended;
    for (size_t line = 0; line < ids.size(); ++line) {
      if (below(25) == 0)
        text += below(2) == 0 ? "\n" : "# a note\n";
      if (below(10) == 0)
        text += " \t";
      const std::string id = std::to_string(ids[line]);
      if (below(4) == 0)
        text += std::string(below(17 - id.size()), '0');
      text += id + ";";
      keyentry e{};
      e.id = ids[line];
      e.length = 16 + 8 * static_cast<uint32_t>(below(3));
      for (uint32_t b = 0; b < e.length; ++b) {
        e.key[b] = static_cast<unsigned char>(random());
        const char *hex = digits[below(2)];
        text += hex[e.key[b] >> 4];
        text += hex[e.key[b] & 15];
      }
      if (long_lines_first && line < 1100)
        text += " " + std::string(200, '-');
      text += "\n";
      ASSERT_TRUE(appended.append(e));
    }
    ASSERT_TRUE(appended.finish());

    KeyStore store;
    ASSERT_FALSE(parse(text, store)) << minihost::reports().size();
    ASSERT_EQ(store.count(), appended.count());
    EXPECT_EQ(store.index_form(), appended.index_form());
    auto at = store.begin();
    for (const keyentry &want : appended) {
      ASSERT_NE(at, store.end());
      ASSERT_EQ(at->id, want.id);
      ASSERT_EQ(at->length, want.length) << want.id;
      ASSERT_EQ(memcmp(at->key, want.key, sizeof want.key), 0) << want.id;
      ASSERT_EQ(store.find(want.id), &*at) << want.id;
      ++at;
    }
    EXPECT_EQ(at, store.end());
  }
}

// A text too large for any heap: the one report is of the memory wanted,
// and nothing of the text is read.
TEST(CoreParser, NoMemoryForTheTextIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's malloc aborts rather than fail";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's malloc aborts rather than fail";
#endif
#endif
  minihost::clear_reports();
  const size_t huge = size_t{1} << 50;
  KeyStore store;
  keldra::Parser parser(NAME, "");
  EXPECT_TRUE(parser.parse_text(&store, "", huge));
  expect_only_report(code_report(5, 4160, {static_cast<unsigned long>(huge)}));
  EXPECT_EQ(store.count(), 0u);
}

} // namespace
} // namespace keldra_test
