// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The search index of the key store, built once when a load finishes, over
// the store's one array of entries in ascending id order. It holds ids and
// positions into that array, never a copy of an entry, and takes the form
// the ids allow:
//
//   - a run: entry k holds the id first + k * step, where the step is 1 (1
//     to n, as key files are mostly written) or another power of two (ids
//     65536 apart). The index is then nothing at all: the place of an id is
//     a subtraction and a rotation, which leaves an id off the steps far
//     past the end. The store may hold absent entries (id 0) at a few places
//     of a run, so that a few removed keys leave it a run (key_store.h).
//   - ids with more gaps, but no more than twice as many places from the
//     first to the last as there are entries: an array of positions, one
//     for each place, where a hole answers that there is no such key.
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
#include "core/run_shape.h"

namespace keldra {

class KeyIndex {
public:
  // A lookup reads at most this many groups of the table: a run or the
  // array, one place.
  static constexpr size_t MAX_PROBES = IdTable::MAX_CHAIN;

  enum class Form { empty, run, array, table };

  KeyIndex() = default;
  ~KeyIndex() { reset(); }
  KeyIndex(const KeyIndex &) = delete;
  KeyIndex &operator=(const KeyIndex &) = delete;

  // Indexes `count` entries in ascending id order, each id at most once;
  // entries of id 0 may stand anywhere among them and are left out (they
  // are absent). The entries must stay where they are while the index is
  // used. False when memory ran out: the index is then empty.
  bool build(const keyentry *entries, size_t count);
  // The same, with the run_shape() of the entries already known.
  bool build(const keyentry *entries, size_t count, const RunShape &shape);
  void reset();
  Form form() const { return form_; }

  // The entry at the place of `id`, or null: an entry of another id never,
  // but in a run it may be an absent one, of id 0.
  const keyentry *find(uint32_t id) const;
  // The same for an index that is a run, the form most key files have, and
  // null for any other form: a lookup with no test of the form, for
  // callers that ask is_run() only when it finds nothing.
  bool is_run() const { return form_ == Form::run; }
  const keyentry *find_in_run(uint32_t id) const {
    const uint32_t k = place_of(id);
    return k < run_span_ ? &entries_[k] : nullptr;
  }

  // find() for an index that is not a run, for callers that asked
  // is_run(): the table first, the form of every other key file.
  const keyentry *find_beyond_run(uint32_t id) const;

  // The places a lookup of `id` reads (for tests): one of a run or the
  // array; the table's groups (at most MAX_PROBES) and the records of
  // blocks it reads beside them.
  size_t probes_for(uint32_t id) const;
  // The bytes the index takes beside the entries.
  size_t bytes() const;

private:
  // A hole of the array: no entry is at this position.
  static constexpr uint32_t HOLE = 0xFFFFFFFFu;

  bool build_array(const keyentry *entries, size_t count, size_t span);
  // The place of `id` in a run or the array. Unsigned: an id below the
  // first wraps to far past the last, and one off the steps is rotated
  // there.
  uint32_t place_of(uint32_t id) const {
    const uint32_t offset = id - first_;
    return offset >> step_shift_ | offset << ((32 - step_shift_) & 31);
  }

  Form form_ = Form::empty;
  const keyentry *entries_ = nullptr;
  uint32_t first_ = 0;          // run, array: the first id
  unsigned int step_shift_ = 0; // run, array: log2 of the step between ids
  uint32_t span_ = 0;           // run, array: the places from the first on
  uint32_t run_span_ = 0;       // run: span_; other forms: 0
  uint32_t *positions_ = nullptr; // array: from malloc
  IdTable table_;
};

// The search is here, where the key queries can inline it: it is their
// whole cost.
inline const keyentry *KeyIndex::find(uint32_t id) const {
  // Runs first: most key files are one.
  if (__builtin_expect(form_ == Form::run, 1))
    return find_in_run(id);
  return find_beyond_run(id);
}

inline const keyentry *KeyIndex::find_beyond_run(uint32_t id) const {
  if (form_ == Form::table)
    return table_.find(id);
  if (form_ == Form::array) {
    const uint32_t k = place_of(id);
    if (k >= span_)
      return nullptr;
    const uint32_t position = positions_[k];
    return position != HOLE ? &entries_[position] : nullptr;
  }
  return nullptr;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_INDEX_H
