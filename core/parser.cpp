// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The load as a whole: where the file key comes from, the line loop, the
// line parser and the test for the system key. The loop and the parser of
// one line sit together so that the one inlines the other.
#include "core/parser.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/reports.h"

namespace keldra {

namespace {

constexpr uint64_t MAX_KEY_ID = 0xFFFFFFFF;
constexpr size_t MIN_KEY_LINE = 2 + 32;
// The lines read before the store is told how many keys to expect in all:
// enough for a fair mean of their length, few enough that the room made
// ahead has not yet been brought in past them (64 KiB of entries).
constexpr uint32_t LINES_BEFORE_GUESS = 1024;

// Character classes are ASCII only: bytes 0x80 to 0xFF belong to none.
enum : uint8_t { SPACE = 1 };
constexpr int8_t NOT_HEX = -1;

struct CharTable {
  uint8_t cls[256] = {};
  int8_t hex[256] = {};
  constexpr CharTable() {
    for (int c = 0; c < 256; ++c)
      hex[c] = NOT_HEX;
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
      cls[c] = SPACE;
    for (int c = '0'; c <= '9'; ++c)
      hex[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
      hex[c] = static_cast<int8_t>(c - 'a' + 10);
      hex[c - 'a' + 'A'] = static_cast<int8_t>(c - 'a' + 10);
    }
  }
};
constexpr CharTable CHARS;

inline uint8_t byte(const char *p) { return static_cast<uint8_t>(*p); }
inline bool is_space(const char *p) { return CHARS.cls[byte(p)] == SPACE; }
// A decimal digit's value, and 10 or more for any other byte: a subtraction
// rather than a table, as the id's digits are read one after another and a
// table would put a second load behind each.
inline unsigned int digit_value(const char *p) {
  return static_cast<unsigned int>(byte(p) - '0');
}
inline bool is_digit(const char *p) { return digit_value(p) < 10; }
inline int hex_value(const char *p) { return CHARS.hex[byte(p)]; }

#if defined(__SSE2__)
// Keys are almost all hex digits, so this is where a load spends its time:
// the digits are decoded sixteen at a time when all of them are hex digits,
// and any group that is not is left to the byte-at-a-time loop, which finds
// and reports the fault exactly.

// Sixteen bytes at p as eight 16-bit lanes, each holding the byte that a
// pair of digits stands for, and a mask with a bit set for each hex digit.
inline __m128i hex_pairs(const char *p, int &hex_mask) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // A range test c - low < width on unsigned bytes, as a signed compare of
  // both sides moved down by 0x80. Setting bit 5 maps "A"-"F" onto "a"-"f"
  // and nothing else onto them.
  auto in_range = [](__m128i bytes, char low, char width) {
    return _mm_cmplt_epi8(
        _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - low))),
        _mm_set1_epi8(static_cast<char>(0x80 + width)));
  };
  const __m128i digit = in_range(c, '0', 10);
  const __m128i letter = in_range(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 6);
  hex_mask = _mm_movemask_epi8(_mm_or_si128(digit, letter));
  // A digit's low four bits are its value; a letter's are 1 to 6 for 10 to
  // 15. Bytes that are neither give nonsense that the mask rejects.
  const __m128i nibbles = _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0F)),
                                       _mm_and_si128(letter, _mm_set1_epi8(9)));
  // A lane holds the first digit of its pair in the low byte and the second
  // in the high one; times 0x1001, its high byte is first * 16 + second.
  return _mm_srli_epi16(_mm_mullo_epi16(nibbles, _mm_set1_epi16(0x1001)), 8);
}

constexpr int ALL_HEX = 0xFFFF;

inline bool decode_32_hex_digits(const char *p, unsigned char *out) {
  int first_mask, second_mask;
  const __m128i first = hex_pairs(p, first_mask);
  const __m128i second = hex_pairs(p + 16, second_mask);
  if ((first_mask & second_mask) != ALL_HEX)
    return false;
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi16(first, second));
  return true;
}

inline bool decode_16_hex_digits(const char *p, unsigned char *out) {
  int mask;
  const __m128i pairs = hex_pairs(p, mask);
  if (mask != ALL_HEX)
    return false;
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi16(pairs, pairs));
  return true;
}
#endif

} // namespace

bool Parser::parse(KeyStore *store) {
  // strncmp stops at the text's NUL, so a shorter text never matches.
  if (strncmp(filekey, FILE_KEY_PREFIX, FILE_KEY_PREFIX_LENGTH) == 0) {
    char secret[FILE_KEY_READ_SIZE];
    ScopedWipe wipe_secret(secret, sizeof secret);
    if (read_filekey(filekey + FILE_KEY_PREFIX_LENGTH, secret))
      return true;
    return parse_file(store, secret);
  }
  return parse_file(store, filekey);
}

bool Parser::parse_file(KeyStore *store, const char *secret) {
  HeapBlock text = read_and_decrypt_file(secret);
  if (!text)
    return true;
  return parse_lines(store, text);
}

bool Parser::parse_text(KeyStore *store, const char *bytes, size_t length) {
  HeapBlock text(length + TEXT_PADDING);
  if (!text) {
    report_out_of_memory(length);
    return true;
  }
  if (length > 0)
    memcpy(text.data(), bytes, length);
  memset(text.data() + length, 0, TEXT_PADDING);
  return parse_lines(store, text);
}

inline int Parser::parse_line(const char **cursor, keyentry *key) {
  const char *const start = *cursor;
  const char *p = start;
  auto fail = [&](const char *message) {
    report_error(message, static_cast<size_t>(p - start));
    return -1;
  };

  while (is_space(p)) {
    if (*p == '\n') {
      *cursor = p + 1;
      return 1;
    }
    ++p;
  }

  int result = 1;
  if (*p != '#') {
    if (!is_digit(p))
      return fail("Syntax error");

    uint64_t id = 0;
    for (unsigned int digit; (digit = digit_value(p)) < 10; ++p) {
      id = id * 10 + digit;
      if (id > MAX_KEY_ID)
        return fail("Invalid key id");
    }
    if (id == 0)
      return fail("Invalid key id");
    if (*p != ';')
      return fail("Syntax error");
    ++p;

    key->id = static_cast<uint32_t>(id);
    key->length = 0;
    uint32_t count = 0;
#if defined(__SSE2__)
    // The text's padding lets these read 32 bytes from anywhere before its
    // NUL; a group that is not all hex digits is left to the loop below.
    if (decode_32_hex_digits(p, key->key)) {
      count = 16;
      p += 32;
      if (decode_32_hex_digits(p, key->key + 16)) {
        count = 32;
        p += 32;
      } else if (decode_16_hex_digits(p, key->key + 16)) {
        count = 24;
        p += 16;
      }
      key->length = count;
    }
#endif
    for (int high; (high = hex_value(p)) != NOT_HEX; p += 2) {
      const int low = hex_value(p + 1);
      if (low == NOT_HEX || count == MAX_KEY_LENGTH)
        return fail("Invalid key");
      key->key[count++] = static_cast<unsigned char>(high << 4 | low);
      key->length = count;
    }
    if (count != 16 && count != 24 && count != 32)
      return fail("Invalid key");
    result = 0;
  }

  while (*p != '\n' && *p != '\0')
    ++p;
  if (*p == '\n')
    ++p;
  *cursor = p;
  return result;
}

namespace {

// The rest of the text, from `cursor` on, holds keys as the lines before it
// did (`keys` of them), near enough: the store brings in pages for as many,
// and a sixty-fourth more.
void expect_keys_of_the_rest(KeyStore *store, const HeapBlock &text,
                             const char *cursor, size_t keys) {
  const auto read = static_cast<size_t>(cursor - text.data());
  const size_t left = (text.size() - read) * keys / read;
  store->expect(left + left / 64 + 1);
}

} // namespace

bool Parser::parse_lines(KeyStore *store, HeapBlock &text) {
  // Room for as many keys as the text could hold: the shortest key line is
  // a one-digit id, ";" and 32 digits, then a newline unless it is the last.
  // Room the text does not fill is never touched, and is given back.
  store->reserve((text.size() + 1) / (MIN_KEY_LINE + 1));

  bool failed = false;
  size_t entries = store->count();
  // Where the store could make no room, a line is read here instead: a
  // blank line or a comment still passes, a key then has nowhere to go.
  keyentry spare;
  ScopedWipe wipe_spare(&spare, sizeof spare);
  const char *cursor = text.data();
  const size_t held = entries;
  // Each key is decoded straight into the store's room, the next slot of
  // it; the keys written are appended when the room is used up, and when
  // the loop ends for any reason. The loop's state is held in locals here,
  // which the keys' bytes written through the slots cannot alias.
  keyentry *slot = store->room();
  keyentry *room_end = slot != nullptr ? store->room_end() : nullptr;
  keyentry *unappended = slot;
  auto append_written = [&] {
    if (slot != nullptr)
      store->append_written(static_cast<size_t>(slot - unappended));
    unappended = slot;
  };
  uint32_t line = line_number;
  while (*cursor != '\0') {
    line_number = ++line;
    if (line == LINES_BEFORE_GUESS) {
      append_written();
      expect_keys_of_the_rest(store, text, cursor, entries - held);
      if (slot != nullptr)
        room_end = store->room_end();
    }
    if (slot == room_end) {
      append_written();
      slot = unappended = store->room();
      room_end = slot != nullptr ? store->room_end() : nullptr;
    }
    keyentry *into = slot != nullptr ? slot : &spare;
    const int result = parse_line(&cursor, into);
    if (result < 0) {
      // A line cut short may have left part of a key there.
      wipe(into, sizeof *into);
      failed = true;
      break;
    }
    if (result == 0) {
      if (slot == nullptr) {
        report_out_of_memory(sizeof spare);
        failed = true;
        break;
      }
      ++slot;
      ++entries;
    }
  }
  append_written();
  // The text goes, wiped, as soon as the lines are read: before the store is
  // finished and before the test for the system key.
  text.reset();

  // The store is finished whether or not the load got through, so that the
  // keys stored before a failure can still be searched.
  if (!store->finish() && !failed) {
    report_out_of_memory(entries * sizeof(keyentry));
    failed = true;
  }
  if (failed)
    return true;

  if (store->count() == 0 || !store->is_present(SYSTEM_KEY_ID)) {
    report_error("System key id 1 is missing", 0);
    return true;
  }
  return false;
}

void Parser::report_error(const char *message, size_t offset) {
  vq_print_error_service->error_by_format(
      HOST_ERROR_READ, "%s at %s line %u, column %zu", HOST_REPORT_LOG, message,
      filename, static_cast<unsigned int>(line_number), offset + 1);
}

} // namespace keldra
