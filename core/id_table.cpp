// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/id_table.h"

#include <cstdlib>
#include <cstring>

namespace keldra {

namespace {

// 2^32 over the golden ratio, then odd multipliers far from it and from each
// other, for the rare set of ids that bunches under the first.
constexpr uint32_t MULTIPLIERS[] = {2654435769u, 2246822519u, 3266489917u,
                                    668265263u, 374761393u};

// Twice as many slots as ids: a window of eight then holds every id of ids
// at random nine times in ten, and a miss or two is made up by the next map.
constexpr size_t SLOTS_PER_ID = 2;
// Each slot an id and a position; windows read in 16 bytes at a time, and a
// cache line holds four of them.
constexpr size_t ALIGNMENT = 64;
// Past this the ids are beyond any table: they meet under every map.
constexpr size_t MOST_SLOTS = size_t{1} << 31;

} // namespace

bool IdTable::build(const keyentry *entries, size_t count) {
  reset();
  size_t slots = count * SLOTS_PER_ID;
  if (slots < WINDOW_SLOTS)
    slots = WINDOW_SLOTS;
  // The ids ascend, so the first and last entries that are not absent give
  // the range for the map in proportion.
  size_t first = 0, last = count;
  while (first < count && entries[first].id == EMPTY)
    ++first;
  if (first == count)
    return allocate(slots);
  const uint32_t smallest = entries[first].id;
  const uint32_t largest = entries[last - 1].id - smallest;

  for (; slots <= MOST_SLOTS; slots *= 2) {
    if (!allocate(slots))
      return false;
    map_ = {1, smallest, largest,
            (uint64_t{slots} << 32) / (uint64_t{largest} + 1)};
    if (place_in_order(entries, first, count))
      return true;
    for (uint32_t multiplier : MULTIPLIERS) {
      clear_slots();
      map_ = {multiplier, 0, 0xFFFFFFFFu, slots};
      if (place_hashed(entries, count))
        return true;
    }
    reset();
  }
  return false;
}

bool IdTable::allocate(size_t slots) {
  reset();
  // The last home slots' windows run WINDOW_SLOTS - 1 slots past the end.
  const size_t room = slots + WINDOW_SLOTS - 1;
  const size_t bytes = 2 * room * sizeof(uint32_t) + ALIGNMENT;
  block_ = malloc(bytes);
  if (block_ == nullptr)
    return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(block_);
  ids_ = reinterpret_cast<uint32_t *>((at + ALIGNMENT - 1) & ~(ALIGNMENT - 1));
  positions_ = ids_ + room;
  slots_ = slots;
  bytes_ = bytes;
  clear_slots();
  return true;
}

void IdTable::clear_slots() {
  memset(ids_, 0, (slots_ + WINDOW_SLOTS - 1) * sizeof(uint32_t));
}

bool IdTable::place_in_order(const keyentry *entries, size_t first,
                             size_t count) {
  // Ascending ids have ascending homes: each goes to its home or, when that
  // is taken, to the slot after the one before it.
  size_t next = 0;
  for (size_t e = first; e < count; ++e) {
    const size_t home = home_of(entries[e].id);
    const size_t slot = home > next ? home : next;
    if (slot - home >= WINDOW_SLOTS)
      return false;
    ids_[slot] = entries[e].id;
    positions_[slot] = static_cast<uint32_t>(e);
    next = slot + 1;
  }
  return true;
}

bool IdTable::place_hashed(const keyentry *entries, size_t count) {
  for (size_t e = 0; e < count; ++e) {
    uint32_t id = entries[e].id;
    if (id == EMPTY)
      continue;
    uint32_t position = static_cast<uint32_t>(e);
    // The id that has come further from home takes the slot, and the one it
    // takes it from moves on; no id may come a whole window from home.
    size_t slot = home_of(id);
    for (size_t far = 0;; ++far, ++slot) {
      if (far == WINDOW_SLOTS)
        return false;
      const uint32_t here = ids_[slot];
      if (here == EMPTY) {
        ids_[slot] = id;
        positions_[slot] = position;
        break;
      }
      const size_t here_far = slot - home_of(here);
      if (here_far < far) {
        const uint32_t here_position = positions_[slot];
        ids_[slot] = id;
        positions_[slot] = position;
        id = here;
        position = here_position;
        far = here_far;
      }
    }
  }
  return true;
}

size_t IdTable::probes_for(uint32_t id) const {
  if (id == EMPTY || ids_ == nullptr)
    return WINDOW_SLOTS;
  const unsigned int match = window_match(ids_ + home_of(id), id);
  return match == 0 ? WINDOW_SLOTS
                    : static_cast<size_t>(__builtin_ctz(match)) + 1;
}

void IdTable::reset() {
  // Ids and positions only: nothing here to wipe.
  free(block_);
  block_ = nullptr;
  ids_ = nullptr;
  positions_ = nullptr;
  slots_ = 0;
  bytes_ = 0;
  map_ = {1, 0, 0, 0};
}

} // namespace keldra
