// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_store.h"

#include <cstring>
#include <new>

#include "core/id_sort.h"

namespace keldra {

bool KeyStore::append_growing(const keyentry &entry) {
  try {
    entries_.emplace_back();
  } catch (const std::bad_alloc &) {
    return false;
  }
  copy_key(entries_.back(), entry);
  return true;
}

void KeyStore::reserve(size_t count) {
  try {
    entries_.reserve(count);
  } catch (const std::bad_alloc &) {
    // The entries still go in one by one; growth may fail there, and is
    // reported there.
  }
}

bool KeyStore::finish() {
  if (!order_appended() || !index_.build(entries_.data(), entries_.size())) {
    clear();
    return false;
  }
  return true;
}

bool KeyStore::order_appended() {
  const size_t n = entries_.size();
  // Key files are mostly written in order: from the last entry ordered
  // before, every id above the one before it needs no sort.
  size_t i = count() > 0 ? count() : 1;
  while (i < n && entries_[i - 1].id < entries_[i].id)
    ++i;
  if (i >= n)
    return true;
  try {
    // Ordering (id, position) pairs by id puts the entries of one id next to
    // each other in the order they were appended, so the last of each run
    // is the one that wins.
    SecureVector<uint64_t> order(2 * n);
    uint64_t *pairs = order.data(), *scratch = pairs + n;
    for (size_t j = 0; j < n; ++j)
      pairs[j] = (uint64_t{entries_[j].id} << 32) | j;
    stable_sort_by_id(pairs, scratch, n);

    SecureVector<keyentry> sorted;
    sorted.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      const bool superseded =
          j + 1 < n && (pairs[j + 1] >> 32) == (pairs[j] >> 32);
      if (!superseded)
        sorted.push_back(entries_[pairs[j] & 0xFFFFFFFFu]);
    }
    entries_.swap(sorted); // the old entries are wiped as `sorted` goes
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void KeyStore::clear() {
  SecureVector<keyentry>().swap(entries_);
  index_.reset();
}

} // namespace keldra
