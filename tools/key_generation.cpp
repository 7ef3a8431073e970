// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_generation.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <openssl/rand.h>

namespace keldra_keys {

namespace {

// Turns a list of ids into sorted, merged ranges and makes key file lines from random bytes. Ids
// are checked as text before they become numbers, and ranges stay as pairs throughout. A key line
// is built from its hex only once the random source has delivered all of it.
bool parse_id(const std::string &text, uint32_t &id) {
  // At most ten digits, so the largest input, 9999999999, fits 64 bits and stoull cannot throw;
  // the range test then cuts it down to 32 bits.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(),
                   [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const unsigned long long value = std::stoull(text);
  if (value < 1 || value > 0xFFFFFFFFull)
    return false;
  id = static_cast<uint32_t>(value);
  return true;
}

} // namespace

bool parse_id_ranges(const std::string &list, std::vector<IdRange> &ranges,
                     std::string &error) {
  ranges.clear();
  size_t start = 0;
  // With <= rather than <, an empty list or a trailing comma still yields an empty item, which is
  // refused: for "5," the second round starts at 2, the list's size.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos)
      comma = list.size();
    const std::string item = list.substr(start, comma - start);
    const size_t dash = item.find('-');
    uint32_t first = 0, last = 0;
    const bool ok = dash == std::string::npos
                        ? parse_id(item, first) && parse_id(item, last)
                        : parse_id(item.substr(0, dash), first) &&
                              parse_id(item.substr(dash + 1), last);
    if (!ok || last < first) {
      error = "'" + item + "' is not a key id (1 to 4294967295) or a range "
              "of them";
      return false;
    }
    ranges.push_back({first, last});
    start = comma + 1;
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const IdRange &a, const IdRange &b) { return a.first < b.first; });
  std::vector<IdRange> merged;
  for (const IdRange &r : ranges) {
    // Widened to 64 bits, because 4294967295 + 1 would wrap to 0 in 32. Adjacent ranges join too:
    // 1-3 and 4-6 become 1-6. The larger end is kept since a range may lie within the one before,
    // as 2-3 does in 1-10.
    if (!merged.empty() &&
        uint64_t{r.first} <= uint64_t{merged.back().last} + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  ranges = std::move(merged);
  return true;
}

// Expects merged ranges, as overlapping ones would count ids twice; 1-16 and 20 give 17.
uint64_t id_count(const std::vector<IdRange> &ranges) {
  uint64_t n = 0;
  for (const IdRange &r : ranges)
    n += uint64_t{r.last} - r.first + 1;
  return n;
}

bool random_hex(size_t count, keyfile::SecretString &hex) {
  static const char digits[] = "0123456789abcdef";
  unsigned char bytes[32];
  keyfile::SecureString &out = hex.value();
  out.clear();
  out.reserve(count * 2);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(count - done, sizeof bytes);
    if (RAND_bytes(bytes, static_cast<int>(n)) != 1) {
      keldra::wipe(bytes, sizeof bytes);
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      // High half first: the byte 0xA7 becomes "a7".
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
    }
    done += n;
  }
  keldra::wipe(bytes, sizeof bytes);
  return true;
}

bool key_line(uint32_t id, unsigned int bits, keyfile::SecretString &line) {
  keyfile::SecretString hex;
  if (!random_hex(bits / 8, hex))
    return false;
  keyfile::SecureString &out = line.value();
  out.clear();
  // Room for ten id digits, the semicolon and the newline.
  out.reserve(12 + hex.value().size());
  out += std::to_string(id);
  out += ';';
  out += hex.value();
  out += '\n';
  return true;
}

std::string generated_header() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  return std::string("# Keldra key file, made by keldra-keys generate on ") +
         when + ".\n# Each line: key id;key in hex. Keep this file secret.\n";
}

} // namespace keldra_keys
