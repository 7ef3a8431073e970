// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The search index of the key store, built once when a load finishes, over
// the store's one array of entries in ascending id order. It holds ids and
// positions into that array, never a copy of an entry, and takes the form
// the ids allow:
//
//   - ids without a gap (1 to n, as key files are mostly written): nothing
//     at all; the entry of id k is at place k - first.
//   - ids with few gaps, no more than twice as many ids from the first to
//     the last as there are entries: an array of positions, one for each id
//     of that range, where a hole answers that there is no such key. One
//     removed key costs a lookup one read more, not a search.
//   - any other ids: the table of id_table.h.
//
// Read-only once built, like the store: any number of threads may search it
// at once. It holds no key, so it comes from the heap.
#ifndef KELDRA_CORE_KEY_INDEX_H
#define KELDRA_CORE_KEY_INDEX_H

#include <cstddef>
#include <cstdint>

#include "core/id_table.h"
#include "core/key_entry.h"
#include "core/window_match.h"

namespace keldra {

class KeyIndex {
public:
  // A lookup reads at most this many slots of the index.
  static constexpr size_t MAX_PROBES = WINDOW_SLOTS;

  enum class Form { empty, run, array, table };

  KeyIndex() = default;
  ~KeyIndex() { reset(); }
  KeyIndex(const KeyIndex &) = delete;
  KeyIndex &operator=(const KeyIndex &) = delete;

  // Indexes `count` entries in ascending id order, each id at most once (an
  // entry of id 0 is left out: it is absent). The entries must stay where
  // they are while the index is used. False when memory ran out: the index
  // is then empty.
  bool build(const keyentry *entries, size_t count);
  void reset();
  // How many entries it was built of.
  size_t count() const { return count_; }
  Form form() const { return form_; }

  // The entry of `id`, or null.
  const keyentry *find(uint32_t id) const;
  // Whether `id` is indexed, without reading its entry.
  bool holds(uint32_t id) const;

  // The slots a lookup of `id` reads (for tests): at most MAX_PROBES.
  size_t probes_for(uint32_t id) const;
  // The bytes the index takes beside the entries.
  size_t bytes() const;

private:
  // A hole of the array: no entry is at this position.
  static constexpr uint32_t HOLE = 0xFFFFFFFFu;

  bool build_array(const keyentry *entries, size_t count, size_t span);

  Form form_ = Form::empty;
  const keyentry *entries_ = nullptr;
  size_t count_ = 0;
  uint32_t first_ = 0;             // run and array: the smallest id
  uint32_t span_ = 0;              // array: ids from the first on it covers
  uint32_t *positions_ = nullptr;  // array: from malloc
  IdTable table_;
};

// The search is here, where the key queries can inline it: it is their
// whole cost.

inline const keyentry *KeyIndex::find(uint32_t id) const {
  // Unsigned: an id below the first wraps to far past the last.
  const uint32_t k = id - first_;
  switch (form_) {
  case Form::run:
    return k < count_ ? &entries_[k] : nullptr;
  case Form::array: {
    if (k >= span_)
      return nullptr;
    const uint32_t position = positions_[k];
    return position != HOLE ? &entries_[position] : nullptr;
  }
  case Form::table: {
    const uint32_t position = table_.position_of(id);
    return position != IdTable::NOT_HERE ? &entries_[position] : nullptr;
  }
  case Form::empty:
    break;
  }
  return nullptr;
}

inline bool KeyIndex::holds(uint32_t id) const {
  const uint32_t k = id - first_;
  switch (form_) {
  case Form::run:
    return k < count_;
  case Form::array:
    return k < span_ && positions_[k] != HOLE;
  case Form::table:
    return table_.holds(id);
  case Form::empty:
    break;
  }
  return false;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_INDEX_H
