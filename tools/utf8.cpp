// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/utf8.h"

namespace keldra_keys {

// `at` must be inside `text`, as the lead byte is read before any length check. `code` may be
// changed even when the result is 0, so use it only after a non-zero return. E2 82 AC gives length
// 3 and 0x20AC.
size_t utf8_sequence(std::string_view text, size_t at, uint32_t &code) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t least;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Comes before the loop so that no continuation byte is read past the end.
  if (at + length > text.size())
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // `least` catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  // F4 can still lead past 0x10FFFF, hence the upper limit.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

bool is_control(uint32_t code) {
  struct Span {
    uint32_t first, last;
  };
  // Unicode's categories Cc, Cf, Zl and Zp, as of Unicode 14.
  static constexpr Span HIDDEN[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // Both ends of a span are included.
  for (const Span &s : HIDDEN)
    if (code >= s.first && code <= s.last)
      return true;
  return false;
}

} // namespace keldra_keys
