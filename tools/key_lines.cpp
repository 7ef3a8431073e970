// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_lines.h"


namespace keldra_keys {

namespace {
// Finds the key lines in accepted text by one pass over its bytes, recording for each its number,
// id, extent and hex digits. The small character tests decide where a line's parts begin and end.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
} // namespace

std::vector<KeyLine> key_lines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<KeyLine> lines;
  unsigned int number = 0;
  for (size_t start = 0; start < text.size();) {
    // Blank and comment lines count too, so the numbers match the text.
    ++number;
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    size_t p = start;
    while (p < end && is_space(text[p]) && text[p] != '\n')
      ++p;
    if (p < end && is_digit(text[p])) {
      uint64_t id = 0;
      for (; p < end && is_digit(text[p]); ++p)
        id = id * 10 + static_cast<uint64_t>(text[p] - '0');
      // For "7;a1b2" and a newline at offset 0, the digits run from 2 to 6 and the line ends at 7.
      // The hex is a view, so the text must outlive the result.
      const size_t hex = p + 1; // past the ";"
      size_t q = hex;
      while (q < end && is_hex(text[q]))
        ++q;
      lines.push_back({number, static_cast<uint32_t>(id), start, end,
                       text.substr(hex, q - hex)});
    }
    start = end;
  }
  return lines;
}

} // namespace keldra_keys
