// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The search index of the key store, built once when a load finishes.
//
// Key files are mostly written with ids 1 to n, none missing: for ids that
// run without a gap the index is the store's own ordered entries, the one of
// id k at place k - first, and a lookup reads that entry alone. Any other
// set of ids gets a static hash table of the entries:
//
// The table is two arrays of one length: the ids, four bytes a slot, which
// a lookup probes, and beside them a copy of each entry at its id's slot,
// which it reads once the id is found. The ids of a full key file take 128
// KiB and stay in a core's cache; the entries are written only where an id
// is, so a build touches no more memory than the keys it holds.
//
// Slots are found by Fibonacci hashing of the id (multiplied by 2^32 over
// the golden ratio, the top bits kept), which spreads ids in any arithmetic
// progression (1, 2, 3, ...; 65536 apart) evenly over the table. Where ids
// meet, they go to the next slots in Robin Hood order: an id that has come
// further from its home slot takes the place of one that has come less far,
// so that no id ends up far from home, and a lookup can stop at the first
// id nearer its own home than the one asked for has come. The table has at
// least two slots for each entry; a build that would leave an id
// MAX_PROBES slots or more from home is made again with another multiplier,
// or a table twice the size, so that even ids chosen to meet cost a few
// probes at most, hit or miss.
//
// Read-only once built, like the store: any number of threads may search it
// at once. Its entries hold keys, and are wiped before they are freed.
#ifndef KELDRA_CORE_KEY_INDEX_H
#define KELDRA_CORE_KEY_INDEX_H

#include <cstddef>
#include <cstdint>

#include "core/key_entry.h"

namespace keldra {

class KeyIndex {
public:
  // No id is this far from its home slot, so a lookup reads at most this
  // many ids to find one, and one more to find that one is not there.
  static constexpr size_t MAX_PROBES = 16;

  KeyIndex() = default;
  ~KeyIndex() { reset(); }
  KeyIndex(const KeyIndex &) = delete;
  KeyIndex &operator=(const KeyIndex &) = delete;

  // Indexes copies of `count` entries, each id at most once (an entry of id
  // 0 is left out: it is absent). False when memory ran out: the index is
  // then empty.
  bool build(const keyentry *entries, size_t count);
  void reset();
  // How many entries it was built of.
  size_t count() const { return count_; }

  // The entry of `id`, or null. For ids without a gap, a pointer into the
  // entries the index was built of, which must stay where they are.
  const keyentry *find(uint32_t id) const;
  // Whether the ids run without a gap, and the entries are found in place.
  bool in_place() const { return run_ != nullptr; }

  // The ids a lookup of `id` reads (for tests): at most MAX_PROBES to find
  // one, MAX_PROBES + 1 to find that it is not there.
  size_t probes_for(uint32_t id) const;

private:
  // An empty slot's id: 0 is no key file's id.
  static constexpr uint32_t EMPTY = 0;

  bool fill(const keyentry *entries, size_t count, uint32_t multiplier);
  size_t home_of(uint32_t id) const {
    return static_cast<uint32_t>(id * multiplier_) >> shift_;
  }
  size_t slots() const { return mask_ + 1; }
  // How far the id in slot `i` is from its home slot.
  size_t distance(uint32_t id, size_t i) const {
    return (i - home_of(id)) & mask_;
  }
  // Wipes the entries of the taken slots, the only ones written.
  void wipe_taken();

  const keyentry *run_ = nullptr; // ids without a gap: the entries, in order
  uint32_t first_ = 0;            // and the first id among them
  uint32_t *ids_ = nullptr;      // from malloc, one block with entries_
  keyentry *entries_ = nullptr;  // written only at taken slots
  void *block_ = nullptr;
  size_t mask_ = 0;              // slots - 1; a power of two
  unsigned int shift_ = 32;      // 32 - log2(slots)
  uint32_t multiplier_ = 0;
  size_t count_ = 0;
};

// The search is here, where the key queries can inline it: it is their
// whole cost.

inline const keyentry *KeyIndex::find(uint32_t id) const {
  if (run_ != nullptr) {
    // Unsigned: an id below the first wraps to far past the last.
    const uint32_t k = id - first_;
    return k < count_ ? &run_[k] : nullptr;
  }
  if (count_ == 0 || id == EMPTY)
    return nullptr;
  // An empty slot, or an id nearer its home than `id` would be here, ends
  // the search: in Robin Hood order, `id` would have taken that place.
  size_t i = home_of(id);
  for (size_t far = 0;; ++far, i = (i + 1) & mask_) {
    const uint32_t here = ids_[i];
    if (here == id)
      return &entries_[i];
    if (here == EMPTY || distance(here, i) < far)
      return nullptr;
  }
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_INDEX_H
