// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a program holds, as the kernel and the C library count it: for
// measuring what a load of keldra.so keeps.
#ifndef KELDRA_BENCH_MEMORY_USE_H
#define KELDRA_BENCH_MEMORY_USE_H

#include <cstddef>

namespace bench {

// Bytes of this process's mappings that are left out of core dumps (the
// "dd" of /proc/self/smaps), and how many of them are locked.
struct KeyPageBytes {
  size_t mapped = 0;
  size_t locked = 0;
};
KeyPageBytes key_page_bytes();

// Bytes of the heap in use: blocks from malloc, those it mapped included.
size_t heap_in_use();

} // namespace bench

#endif // KELDRA_BENCH_MEMORY_USE_H
