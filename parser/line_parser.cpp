// One line of the key file text.
#include <cstdint>

#include "parser/parser.h"

namespace keldra {

namespace {

// Parses one line in a single forward pass, classing each byte through a table built at compile
// time. The id is checked before the record is touched, then the hex digits are decoded straight
// into it. The caller's cursor moves only when a line is accepted.
constexpr uint64_t MAX_KEY_ID = 0xFFFFFFFF;

// Character classes are ASCII only: bytes 0x80 to 0xFF belong to none.
enum : uint8_t { SPACE = 1, DIGIT = 2 };
constexpr int8_t NOT_HEX = -1;

struct CharTable {
  uint8_t cls[256] = {};
  int8_t hex[256] = {};
  constexpr CharTable() {
    for (int c = 0; c < 256; ++c)
      hex[c] = NOT_HEX;
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
      cls[c] = SPACE;
    for (int c = '0'; c <= '9'; ++c) {
      cls[c] = DIGIT;
      hex[c] = static_cast<int8_t>(c - '0');
    }
    for (int c = 'a'; c <= 'f'; ++c) {
      hex[c] = static_cast<int8_t>(c - 'a' + 10);
      hex[c - 'a' + 'A'] = static_cast<int8_t>(c - 'a' + 10);
    }
  }
};
constexpr CharTable CHARS;

// Plain char may be signed; without the cast a byte such as 0x80 could index before the table.
inline uint8_t byte(const char *p) { return static_cast<uint8_t>(*p); }
inline bool is_space(const char *p) { return CHARS.cls[byte(p)] == SPACE; }
inline bool is_digit(const char *p) { return CHARS.cls[byte(p)] == DIGIT; }
inline int hex_value(const char *p) { return CHARS.hex[byte(p)]; }

} // namespace

int Parser::parse_line(const char **cursor, keyentry *key) {
  const char *const start = *cursor;
  const char *p = start;
  // Captures p by reference, so the reported offset is where the scan stands at the call.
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

    uint64_t id = static_cast<uint64_t>(*p - '0');
    for (++p; is_digit(p); ++p) {
      id = id * 10 + static_cast<uint64_t>(*p - '0');
      // Tested after each digit, so id is below 2^32 before every multiplication and 64 bits
      // cannot overflow.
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
    for (int high; (high = hex_value(p)) != NOT_HEX; p += 2) {
      // A NUL is not a hex digit, so an unpaired last digit fails here before anything beyond it
      // is read.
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

  // Stops at the NUL without passing it, so parse_file's loop sees the end.
  while (*p != '\n' && *p != '\0')
    ++p;
  if (*p == '\n')
    ++p;
  *cursor = p;
  return result;
}

} // namespace keldra
