// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The table of ids for a store whose ids are too far apart for an array:
// each slot holds an id and its entry's position in the store, nothing of
// the key. Every id sits within WINDOW_SLOTS slots of its home slot, so a
// lookup compares the one window of ids at its home at once
// (window_match.h) and reads the position beside the id that matched: a
// hit and a miss cost the same, whatever the shape of the ids.
//
// Home slots come from one of two maps of the id onto the table:
//   - in proportion: (id - smallest) scaled to the table. Ids spread evenly
//     or at random over a range land in order and seldom meet, and a build
//     is one pass over the store's ascending ids. Lookups in ascending order
//     then read the table front to back.
//   - hashed: the id times an odd multiplier, the high bits kept (Fibonacci
//     hashing first), for ids that bunch together. The ids are placed in
//     Robin Hood order, so that none is far from home.
// The first that keeps every id within its window is kept; with none, the
// table is made twice as large. Slots are twice the ids in number, so the
// table takes 16 bytes an id.
//
// Read-only once built: any number of threads may search it at once.
#ifndef KELDRA_CORE_ID_TABLE_H
#define KELDRA_CORE_ID_TABLE_H

#include <cstddef>
#include <cstdint>

#include "core/key_entry.h"
#include "core/window_match.h"

namespace keldra {

class IdTable {
public:
  // What position_of() answers for an id that is not there.
  static constexpr uint32_t NOT_HERE = 0xFFFFFFFFu;

  IdTable() = default;
  ~IdTable() { reset(); }
  IdTable(const IdTable &) = delete;
  IdTable &operator=(const IdTable &) = delete;

  // Indexes the ids of `count` entries in ascending order, each id once;
  // entries of id 0 are left out (they are absent). False when memory ran
  // out: the table is then empty.
  bool build(const keyentry *entries, size_t count);
  void reset();

  // The position of `id` among the entries it was built of, or NOT_HERE.
  uint32_t position_of(uint32_t id) const;
  bool holds(uint32_t id) const {
    return id != EMPTY && window_match(ids_ + home_of(id), id) != 0;
  }

  // For tests: how far into its window a lookup finds `id` (1 for its home
  // slot), or WINDOW_SLOTS for an id that is not there.
  size_t probes_for(uint32_t id) const;
  // The bytes of the table.
  size_t bytes() const { return bytes_; }

private:
  static constexpr uint32_t EMPTY = 0; // no key file's id

  struct Map {
    uint32_t multiplier; // 1 for the map in proportion
    uint32_t offset;     // the smallest id, subtracted, in proportion
    uint32_t largest;    // the largest value a slot is scaled from
    uint64_t scale;      // slots per value, times 2^32
  };

  bool allocate(size_t slots);
  bool place_in_order(const keyentry *entries, size_t first, size_t count);
  bool place_hashed(const keyentry *entries, size_t count);
  void clear_slots();
  size_t home_of(uint32_t id) const {
    uint32_t value = id * map_.multiplier - map_.offset;
    // An id outside the range of the map in proportion is given the last
    // home, where the window holds no such id.
    value = value < map_.largest ? value : map_.largest;
    return static_cast<size_t>((uint64_t{value} * map_.scale) >> 32);
  }

  uint32_t *ids_ = nullptr;       // slots + WINDOW_SLOTS - 1 of them
  uint32_t *positions_ = nullptr; // beside each id
  void *block_ = nullptr;
  size_t slots_ = 0;              // home slots; the last windows run over
  size_t bytes_ = 0;
  Map map_ = {1, 0, 0, 0};
};

inline uint32_t IdTable::position_of(uint32_t id) const {
  if (id == EMPTY)
    return NOT_HERE;
  const size_t home = home_of(id);
  const unsigned int match = window_match(ids_ + home, id);
  if (match == 0)
    return NOT_HERE;
  return positions_[home + static_cast<size_t>(__builtin_ctz(match))];
}

} // namespace keldra

#endif // KELDRA_CORE_ID_TABLE_H
