// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>

// glibc's own entry to its allocator: the malloc below must call this, as calling malloc would
// recurse into itself.
extern "C" void *__libc_malloc(size_t);

namespace {
std::atomic<uint64_t> count{0};
}

extern "C" void *malloc(size_t size) {
  // Relaxed order loses no increment between threads.
  count.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace bench {
uint64_t allocations_so_far() { return count.load(std::memory_order_relaxed); }
} // namespace bench
