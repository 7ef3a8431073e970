// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The id table's probe: eight slots compared with one id at once, with no
// branch on any slot, so that a hit anywhere in the window and a miss cost
// the same. SSE2, which every x86-64 has, compares four at a time; the
// portable form, for the other architectures the package is built for, is
// written so that compilers turn it into their own vector compares.
#ifndef KELDRA_CORE_WINDOW_MATCH_H
#define KELDRA_CORE_WINDOW_MATCH_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(KELDRA_PORTABLE_PROBE)
#include <emmintrin.h>
#endif

namespace keldra {

constexpr size_t WINDOW_SLOTS = 8;

// A bit for each of the WINDOW_SLOTS ids at `slots` that equals `id`, the
// lowest bit for the first slot.
inline unsigned int window_match(const uint32_t *slots, uint32_t id) {
#if defined(__SSE2__) && !defined(KELDRA_PORTABLE_PROBE)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(id));
  const __m128i low = _mm_cmpeq_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots)), wanted);
  const __m128i high = _mm_cmpeq_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 4)), wanted);
  return static_cast<unsigned int>(
      _mm_movemask_ps(_mm_castsi128_ps(low)) |
      _mm_movemask_ps(_mm_castsi128_ps(high)) << 4);
#else
  unsigned int mask = 0;
  for (size_t i = 0; i < WINDOW_SLOTS; ++i)
    mask |= static_cast<unsigned int>(slots[i] == id) << i;
  return mask;
#endif
}

} // namespace keldra

#endif // KELDRA_CORE_WINDOW_MATCH_H
