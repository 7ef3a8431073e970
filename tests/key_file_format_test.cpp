// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key file's text format, loaded through the plugin as a host loads it.
#include "tests/support/harness.h"

namespace keldra_test {
namespace {

// 32, 48 and 64 digits are keys of 128, 192 and 256 bits. The second argument differs too, so that
// a key served for the wrong line is noticed.
const std::string H32 = hex_digits(32, 1);
const std::string H48 = hex_digits(48, 2);
const std::string H64 = hex_digits(64, 3);
const std::string KEY1 = "1;" + H32 + "\n"; // makes a text loadable

struct BadLine {
  const char *defect;
  std::string text;
  const char *reason;
  unsigned int line;
  unsigned long column;
};

class KeyFileFormat : public PluginTest {};

TEST_F(KeyFileFormat, EachDefectIsReportedOnceAtItsLineAndColumn) {
  const BadLine cases[] = {
      {"id one past the largest", "4294967296;" + H32, "Invalid key id", 1, 10},
      {"id far too large", "99999999999999999999;" + H32, "Invalid key id", 1,
       10},
      {"id zero", "0;" + H32, "Invalid key id", 1, 2},
      {"id of zeros", "00;" + H32, "Invalid key id", 1, 3},
      {"zero tested before the separator", "0 ;" + H32, "Invalid key id", 1, 2},
      {"blank before the separator", "1 ;" + H32, "Syntax error", 1, 2},
      {"byte after the digits, ':'", "12:" + H32, "Syntax error", 1, 3},
      {"byte after the digits, '/'", "1234567/" + H32, "Syntax error", 1, 8},
      {"letter first", "x;" + H32, "Syntax error", 1, 1},
      {"':' first, the byte after '9'", ":1;" + H32, "Syntax error", 1, 1},
      {"'/' first, the byte before '0'", "/1;" + H32, "Syntax error", 1, 1},
      {"minus sign", "-1;" + H32, "Syntax error", 1, 1},
      {"plus sign", "+1;" + H32, "Syntax error", 1, 1},
      {"letter after a tab", "\tx", "Syntax error", 1, 2},
      {"high byte first", "\xc3\xa9;" + H32, "Syntax error", 1, 1},
      {"blank after the separator", "1; " + H32, "Invalid key", 1, 3},
      {"no key", "1;", "Invalid key", 1, 3},
      {"no key before the line end", "1;\n", "Invalid key", 1, 3},
      {"15 bytes", "1;" + hex_digits(30), "Invalid key", 1, 33},
      {"unpaired 31st digit", "1;" + hex_digits(31), "Invalid key", 1, 33},
      {"unpaired 33rd digit", "1;" + hex_digits(33), "Invalid key", 1, 35},
      {"20 bytes", "1;" + hex_digits(40), "Invalid key", 1, 43},
      {"65th digit", "1;" + hex_digits(66), "Invalid key", 1, 67},
      {"65th digit, unpaired", "1;" + hex_digits(65), "Invalid key", 1, 67},
      {"digit then a non-hex letter", "1;" + hex_digits(31) + "g",
       "Invalid key", 1, 33},
      {"blanks as the last line", KEY1 + "  ", "Syntax error", 2, 3},
      {"error on line 5", KEY1 + "#\n2;" + H32 + "\n3;" + H32 + "\n5;zz",
       "Invalid key", 5, 3},
      {"no system key", "2;" + H32 + "\n#\n3;" + H48,
       "System key id 1 is missing", 3, 1},
      {"empty text", "", "System key id 1 is missing", 0, 1},
      {"one newline", "\n", "System key id 1 is missing", 1, 1},
      {"carriage return does not end a line", "2;" + H32 + "\r1;" + H32,
       "System key id 1 is missing", 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.defect);
    restart();
    EXPECT_EQ(load_text(c.text), 1);
    expect_text_error(c.reason, c.line, c.column);
  }
}

TEST_F(KeyFileFormat, AcceptedLinesGiveTheirKeys) {
  struct Good {
    const char *what;
    std::string text;
    uint32_t id;
    std::string hex;
  };
  // The file must have id 1 to load, so KEY1 goes before the largest id. What follows a full key
  // on its line is ignored, even where it looks like another key.
  const Good cases[] = {
      {"with LF", "1;" + H32 + "\n", 1, H32},
      {"without LF", "1;" + H32, 1, H32},
      {"with CR LF", "1;" + H32 + "\r\n", 1, H32},
      {"leading zeros", "01;" + H32, 1, H32},
      {"24 bytes", "1;" + H48, 1, H48},
      {"32 bytes", "1;" + H64, 1, H64},
      {"rest of the line ignored", "1;" + H32 + ";2;" + H32, 1, H32},
      {"comment after the key", "1;" + H32 + " # the system key", 1, H32},
      {"leading blanks and a vertical tab", " \t\v\f1;" + H32, 1, H32},
      {"largest id", KEY1 + "4294967295;" + H64, 4294967295u, H64},
      {"blank and comment lines", " \t\n# note\n\r\n" + KEY1, 1, H32},
      {"NUL straight after a key", "1;" + H32 + std::string(1, '\0') + "x", 1,
       H32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    ASSERT_EQ(load_text(c.text), 0);
    EXPECT_TRUE(minihost::reports().empty());
    EXPECT_EQ(key_bytes(c.id), decode_hex(c.hex));
  }
}

TEST_F(KeyFileFormat, IdsOfEveryLengthAreRead) {
  struct Id {
    const char *text;
    unsigned int id;
  };
  // The ids have 1 to 16 digits, with several around eight, and leading zeros do not count:
  // 0000042 is 42. 12345678, asked for below, is 123456789 without its last digit, and would be
  // found if long ids were cut.
  const Id ids[] = {{"1", 1},
                    {"42", 42},
                    {"0000042", 42},
                    {"9999999", 9999999},
                    {"10000000", 10000000},
                    {"00000003", 3},
                    {"99999999", 99999999},
                    {"123456789", 123456789},
                    {"0000000000000005", 5},
                    {"4294967295", 4294967295u}};
  std::string text;
  for (const Id &i : ids)
    text += std::string(i.text) + ";" + H32 + "\n";
  ASSERT_EQ(load_text(text), 0);
  for (const Id &i : ids)
    EXPECT_EQ(plugin().get_latest_key_version(i.id), 1u) << i.text;
  for (unsigned int absent : {2u, 41u, 43u, 9999998u, 10000001u, 99999998u,
                              123456788u, 12345678u, 4294967294u})
    EXPECT_EQ(plugin().get_latest_key_version(absent), INVALID_KEY_VERSION) << absent;
}

TEST_F(KeyFileFormat, HexLettersInEitherCaseAreTheSameBytes) {
  ASSERT_EQ(load_text("1;00112233445566778899AABBCCDDEEFF\n"
                      "2;00112233445566778899aabbccddeeff\n"),
            0);
  EXPECT_EQ(key_bytes(1), key_bytes(2));
  // Two keys wrong in the same way would be equal as well, so one byte is checked by value.
  EXPECT_EQ(key_bytes(1)[15], 0xFF);
}

// Digits are decoded in groups where they can be; every byte value, in the
// places at either side of a group's edge, is taken as the digit it is or
// refused where it stands. At an even place a digit that is not one ends the
// key with a length no key has; at an odd place it breaks a pair.
TEST_F(KeyFileFormat, EveryByteInEachPlaceOfAKeyIsADigitOrRefused) {
  const std::string digits = "0123456789abcdefABCDEF";
  // Places 32 and 48 must stay out of this list: a bad byte there follows a whole key of 16 or 24
  // bytes, and the rest of the line is ignored, so the text would load.
  for (size_t place : {0, 1, 15, 16, 17, 31, 33, 47, 63}) {
    for (int value = 0; value < 256; ++value) {
      const char c = static_cast<char>(value);
      SCOPED_TRACE(testing::Message()
                   << "place " << place << ", byte " << value);
      std::string key = H64;
      key[place] = c;
      restart();
      const int result = load_text("1;" + key + "\n");
      if (digits.find(c) != std::string::npos && c != '\0') {
        ASSERT_EQ(result, 0);
        ASSERT_EQ(key_bytes(1), decode_hex(key));
      } else {
        ASSERT_EQ(result, 1);
        // The digit at place p is at column p + 3. At place 16 the key ends after 16 digits and
        // the error is at 19; at place 17 the digit before it has lost its partner, and the error
        // is at that digit, again 19.
        expect_text_error("Invalid key", 1,
                          place % 2 == 0 ? place + 3 : place + 2);
      }
    }
  }
}

// The bytes served are the digits' exactly, for keys of each length: every
// digit, in either case, at every place of the key, with whatever may follow
// a key on its line; and a published key, as written in upper case.
TEST_F(KeyFileFormat, EveryDigitAtEveryPlaceGivesItsByte) {
  const std::string digits = "0123456789abcdefABCDEF";
  // For hex digits only. Setting bit 0x20 turns a capital into its small letter: A, 0x41, becomes
  // 0x61 and gives 10.
  auto nibble = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  const char *tails[] = {"", " ff", "\tdeadbeef", "# 00", "\r"};
  std::string text;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected;
  uint32_t id = 1;
  // Three lengths and 22 digits make ids 1 to 66. At a fixed place, k runs through all 22 digits.
  // Along a key the step of 5, which has no factor in common with 22, uses all of them within 22
  // places.
  for (size_t length : {32u, 48u, 64u})
    for (size_t k = 0; k < digits.size(); ++k, ++id) {
      std::string key;
      std::vector<uint8_t> bytes;
      for (size_t place = 0; place < length; ++place)
        key += digits[(place * 5 + k) % digits.size()];
      for (size_t place = 0; place < length; place += 2)
        bytes.push_back(static_cast<uint8_t>(nibble(key[place]) << 4 |
                                             nibble(key[place + 1])));
      text += std::to_string(id) + ";" + key + tails[id % 5] + "\n";
      expected.emplace_back(id, bytes);
    }
  const std::string published =
      "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
  // The bytes are written out, not decoded from the text, so a mistake shared by nibble and the
  // plugin's reader would still show.
  const std::vector<uint8_t> published_bytes = {
      0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
      0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
      0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
  for (size_t bytes : {16u, 24u, 32u}) {
    text += std::to_string(id) + ";" + published.substr(0, 2 * bytes) + "\n";
    expected.emplace_back(id++, std::vector<uint8_t>(published_bytes.begin(),
                                                     published_bytes.begin() +
                                                         bytes));
  }
  ASSERT_EQ(load_text(text), 0);
  for (const auto &[key_id, bytes] : expected)
    EXPECT_EQ(key_bytes(key_id), bytes) << key_id;
}

TEST_F(KeyFileFormat, TheLastLineOfAnIdWins) {
  // The later key is the shorter one, so its length must replace the old one too, with nothing
  // left of the 32 bytes.
  ASSERT_EQ(load_text(KEY1 + "5;" + H64 + "\n5;" + H32 + "\n"), 0);
  EXPECT_EQ(key_bytes(5), decode_hex(H32));
}

TEST_F(KeyFileFormat, KeysAfterANulByteAreNotRead) {
  ASSERT_EQ(load_text(KEY1 + std::string(1, '\0') + "2;" + H32 + "\n"), 0);
  EXPECT_EQ(plugin().get_latest_key_version(2), INVALID_KEY_VERSION);
}

TEST_F(KeyFileFormat, KeysBeforeTheFailingLineStay) {
  EXPECT_EQ(load_text(KEY1 + "2;" + H48 + "\n3;" + H64 + "\n4;" + H32 + "\n5;" +
                      H32 + "0x\n6;" + H32 + "\n"),
            1);
  expect_text_error("Invalid key", 5, 35);
  for (uint32_t id : {1u, 2u, 3u, 4u})
    EXPECT_EQ(plugin().get_latest_key_version(id), 1u) << id;
  EXPECT_EQ(plugin().get_latest_key_version(5), INVALID_KEY_VERSION);
  EXPECT_EQ(plugin().get_latest_key_version(6), INVALID_KEY_VERSION);
}

TEST_F(KeyFileFormat, WithoutTheSystemKeyEveryKeyStays) {
  // That id 1 is missing is known only at the end of the text. The other keys are in by then, and
  // the failure does not take them out.
  EXPECT_EQ(load_text("2;" + H32 + "\n3;" + H32 + "\n#\n"), 1);
  expect_text_error("System key id 1 is missing", 3, 1);
  EXPECT_EQ(key_bytes(2), decode_hex(H32));
  EXPECT_EQ(key_bytes(3), decode_hex(H32));
}

TEST_F(KeyFileFormat, OutOfOrderIdsAreAllServed) {
  std::string text;
  // Both lines of id 1 have the same bytes, as the digits depend on the id. Id 3 gets a third line
  // with another key, which must win. The absent ids asked for at the end lie before, between and
  // after those present.
  for (uint32_t id : {9u, 3u, 1u, 7u, 3u, 2u, 1u})
    text += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  text += "3;" + H64 + "\n";
  ASSERT_EQ(load_text(text), 0);
  for (uint32_t id : {1u, 2u, 7u, 9u})
    EXPECT_EQ(key_bytes(id), decode_hex(hex_digits(32, id))) << id;
  EXPECT_EQ(key_bytes(3), decode_hex(H64));
  for (uint32_t id : {0u, 4u, 5u, 8u, 10u})
    EXPECT_EQ(plugin().get_latest_key_version(id), INVALID_KEY_VERSION) << id;
}

} // namespace
} // namespace keldra_test
