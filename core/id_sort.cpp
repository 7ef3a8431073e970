// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/id_sort.h"

#include <cstring>
#include <utility>

namespace keldra {

// A pass counts one byte of the ids, turns the counts into start places and scatters the pairs
// into the other buffer, which the next pass reads.
void stable_sort_by_id(uint64_t *pairs, uint64_t *scratch, size_t count) {
  if (count < 2)
    return;
  uint64_t *from = pairs, *to = scratch;
  for (unsigned int shift = 32; shift < 64; shift += 8) {
    size_t start[257] = {};
    // Counted one place up, so that the sums below leave in start[d] how many digits are smaller
    // than d: digits 2, 0, 2 give start[0] = 0 and start[2] = 1.
    for (size_t i = 0; i < count; ++i)
      ++start[((from[i] >> shift) & 0xFF) + 1];
    if (start[((from[0] >> shift) & 0xFF) + 1] == count)
      continue;
    for (size_t digit = 1; digit < 257; ++digit)
      start[digit] += start[digit - 1];
    for (size_t i = 0; i < count; ++i)
      to[start[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  // An odd number of passes not skipped leaves the result in scratch.
  if (from != pairs)
    memcpy(pairs, from, count * sizeof *pairs);
}

} // namespace keldra
