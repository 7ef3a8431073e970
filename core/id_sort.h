// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key store's ordering step, apart so that it can be tested on its own.
#ifndef KELDRA_CORE_ID_SORT_H
#define KELDRA_CORE_ID_SORT_H

#include <cstddef>
#include <cstdint>

namespace keldra {

// Sorts `count` pairs (id << 32 | position) by their id, the high half, and
// keeps pairs of one id in the order they come in. `scratch` has room for
// `count` pairs; the result is in `pairs`. At most 2^31 pairs. A least
// significant digit radix sort over three digits of the id (11, 11 and 10
// bits), each pass stable, skipping a digit that every id shares (the high
// bits of small ids): many times quicker than a comparison sort on a full
// key file.
void stable_sort_by_id(uint64_t *pairs, uint64_t *scratch, size_t count);

} // namespace keldra

#endif // KELDRA_CORE_ID_SORT_H
