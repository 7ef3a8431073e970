// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The plugin core's text parser, met directly: key file text in memory in,
// a key store and the host's reports out. No file and no dlopen: what the
// grouped key decoder may read, and where a text ends, are seen here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/parser.h"
#include "tests/support/harness.h"

namespace keldra_test {
namespace {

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
