// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A second reading of key file text for the fuzz oracle: the grammar written
// out plainly, one byte at a time, with no regard for speed, so that the
// core's parser (grouped decoding, its store's ordering) can be held to it.
#ifndef KELDRA_FUZZ_REFERENCE_KEY_TEXT_H
#define KELDRA_FUZZ_REFERENCE_KEY_TEXT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzz_reference {

struct Outcome {
  bool failed = false;
  std::string reason; // of the failure
  unsigned int line = 0;
  unsigned long column = 0;
  std::map<uint32_t, std::vector<unsigned char>> keys; // the last line wins
};

inline bool space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline int hex(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

inline Outcome read_key_text(std::string text) {
  text = text.substr(0, text.find('\0'));
  Outcome out;
  size_t at = 0;
  auto fail = [&](const char *reason, size_t start, size_t p) {
    out.failed = true;
    out.reason = reason;
    out.column = p - start + 1;
    return out;
  };
  while (at < text.size()) {
    ++out.line;
    const size_t start = at;
    size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos)
      end = text.size();
    auto c = [&](size_t p) -> unsigned char {
      return p < text.size() ? static_cast<unsigned char>(text[p]) : 0;
    };
    size_t p = start;
    while (p < end && space(c(p)))
      ++p;
    if (p == end && end < text.size()) { // reached the newline: blank
      at = next;
      continue;
    }
    if (c(p) == '#') {
      at = next;
      continue;
    }
    if (!(c(p) >= '0' && c(p) <= '9'))
      return fail("Syntax error", start, p);
    uint64_t id = 0;
    id = c(p++) - '0';
    while (c(p) >= '0' && c(p) <= '9') {
      id = id * 10 + (c(p) - '0');
      if (id > 0xFFFFFFFFull)
        return fail("Invalid key id", start, p);
      ++p;
    }
    if (id == 0)
      return fail("Invalid key id", start, p);
    if (c(p) != ';')
      return fail("Syntax error", start, p);
    ++p;
    std::vector<unsigned char> key;
    while (hex(c(p)) >= 0) {
      if (hex(c(p + 1)) < 0 || key.size() == 32)
        return fail("Invalid key", start, p);
      key.push_back(static_cast<unsigned char>(hex(c(p)) * 16 + hex(c(p + 1))));
      p += 2;
    }
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
      return fail("Invalid key", start, p);
    out.keys[static_cast<uint32_t>(id)] = key;
    at = next;
  }
  if (out.keys.count(1) == 0) {
    out.failed = true;
    out.reason = "System key id 1 is missing";
    out.column = 1;
  }
  return out;
}

} // namespace fuzz_reference

#endif // KELDRA_FUZZ_REFERENCE_KEY_TEXT_H
