// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The probe of a group of the id table: sixteen bytes compared with one tag
// at once, with no branch on any of them, so that a match in any slot and
// no match cost the same. SSE2, which every x86-64 has, makes it one
// compare; the portable form, for the other architectures the package is
// built for, is written so that compilers can make their own vector compare
// of it.
#ifndef KELDRA_CORE_TAG_MATCH_H
#define KELDRA_CORE_TAG_MATCH_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(KELDRA_PORTABLE_PROBE)
#define KELDRA_SSE2_PROBE 1
#include <emmintrin.h>
#endif

namespace keldra {

// A bit for each of the sixteen bytes at `group` (16-byte aligned) that
// equals `tag`, the lowest bit for the first byte.
inline unsigned int tag_match(const uint8_t *group, uint8_t tag) {
#ifdef KELDRA_SSE2_PROBE
  // The tag in every byte: a multiply and one shuffle, where SSE2's own
  // broadcast of a byte takes three.
  const __m128i tags = _mm_shuffle_epi32(
      _mm_cvtsi32_si128(static_cast<int>(tag * 0x01010101u)), 0);
  const __m128i same = _mm_cmpeq_epi8(
      _mm_load_si128(reinterpret_cast<const __m128i *>(group)), tags);
  return static_cast<unsigned int>(_mm_movemask_epi8(same));
#else
  unsigned int mask = 0;
  for (size_t i = 0; i < 16; ++i)
    mask |= static_cast<unsigned int>(group[i] == tag) << i;
  return mask;
#endif
}

} // namespace keldra

#endif // KELDRA_CORE_TAG_MATCH_H
