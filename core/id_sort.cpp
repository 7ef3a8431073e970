// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/id_sort.h"

#include <cstring>
#include <utility>

namespace keldra {

namespace {

// Three digits of the id: bits 0-10, 11-21 and 22-31. Three passes rather
// than four of a byte each, and the counts of all three from one read of
// the pairs; 2048 counters a digit still sit in the first-level cache.
constexpr unsigned int DIGITS = 3;
constexpr unsigned int DIGIT_BITS = 11;
constexpr size_t BUCKETS = size_t{1} << DIGIT_BITS;

inline size_t digit_of(uint64_t pair, unsigned int digit) {
  return static_cast<size_t>(pair >> (32 + digit * DIGIT_BITS)) & (BUCKETS - 1);
}

} // namespace

void stable_sort_by_id(uint64_t *pairs, uint64_t *scratch, size_t count) {
  if (count < 2)
    return;
  // Counts fit 32 bits: the store holds at most 2^31 entries.
  static_assert(sizeof(uint32_t) * DIGITS * BUCKETS <= 32768,
                "the counts stay small enough for the stack");
  uint32_t start[DIGITS][BUCKETS] = {};
  for (size_t i = 0; i < count; ++i)
    for (unsigned int d = 0; d < DIGITS; ++d)
      ++start[d][digit_of(pairs[i], d)];
  uint64_t *from = pairs, *to = scratch;
  for (unsigned int d = 0; d < DIGITS; ++d) {
    uint32_t *counts = start[d];
    // A digit every id shares orders nothing.
    if (counts[digit_of(from[0], d)] == count)
      continue;
    uint32_t sum = 0;
    for (size_t bucket = 0; bucket < BUCKETS; ++bucket)
      sum += std::exchange(counts[bucket], sum);
    for (size_t i = 0; i < count; ++i)
      to[counts[digit_of(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != pairs)
    memcpy(pairs, from, count * sizeof *pairs);
}

} // namespace keldra
