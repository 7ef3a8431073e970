// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Counts every heap allocation of the process: the benchmark program defines
// malloc itself, which keldra.so then calls in place of the C library's.
#ifndef KELDRA_BENCH_ALLOC_COUNTER_H
#define KELDRA_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

uint64_t allocations_so_far();

} // namespace bench

#endif // KELDRA_BENCH_ALLOC_COUNTER_H
