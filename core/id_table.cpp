// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/id_table.h"

#include <cstdlib>
#include <cstring>

#include "core/id_sort.h"
#include "core/secure_memory.h"

namespace keldra {

namespace {

// 2^32 over the golden ratio, then odd multipliers far from it and from each
// other, for the rare set of ids that bunches under the first.
constexpr uint32_t MULTIPLIERS[] = {2654435769u, 2246822519u, 3266489917u,
                                    668265263u, 374761393u};

// Past this the ids are beyond any table: they meet under every map.
constexpr size_t MOST_GROUPS = size_t{1} << 28;

} // namespace

bool IdTable::build(const keyentry *entries, size_t count, bool none_absent) {
  reset();
  // Entries of id 0 are absent: left out, wherever they stand. One among
  // the others leaves the slots' entries no longer in step with the store.
  size_t ids = count, first = 0, end = count;
  if (!none_absent) {
    ids = 0;
    first = count;
    end = 0;
    for (size_t e = 0; e < count; ++e) {
      if (entries[e].id == 0)
        continue;
      ++ids;
      first = first < e ? first : e;
      end = e + 1;
    }
  }
  const bool in_step = ids == 0 || ids == end - first;
  // 7 slots for each 4 ids.
  size_t groups = ((ids > 0 ? ids : 1) * 7 / 4 + SLOTS - 1) / SLOTS;
  entries_ = entries;
  if (ids == 0)
    return allocate(groups, false, false);
  const uint32_t smallest = entries[first].id;
  const uint32_t largest = entries[end - 1].id - smallest;
  const uint64_t range = uint64_t{largest} + 1;

  const uint32_t first_block = smallest >> BLOCK_SHIFT;
  const uint32_t last_block =
      (entries[end - 1].id >> BLOCK_SHIFT) - first_block;
  // Counted only where the ids in proportion meet: most ids never need it.
  size_t block_groups = 0;
  auto groups_for_blocks = [&] {
    size_t blocks = 0;
    for (size_t e = first, last = 0; e < end; ++e)
      if (entries[e].id != 0 &&
          (blocks == 0 || entries[e].id >> BLOCK_SHIFT != last)) {
        last = entries[e].id >> BLOCK_SHIFT;
        ++blocks;
      }
    return (blocks * 7 / 4 + SLOTS - 1) / SLOTS;
  };

  for (; groups <= MOST_GROUPS; groups *= 2, block_groups *= 2) {
    // Positions take room of their own: only the maps that need them have
    // it.
    if (!allocate(groups, !in_step, false))
      return false;
    if (try_map(entries, first, end, ids, MapKind::ids_in_proportion,
                {1, smallest, largest, (uint64_t{groups} << 32) / range, 2}))
      return true;
    // A block's entries must be in step with the store to be counted.
    if (in_step) {
      if (block_groups == 0) // the first round: groups as first sized
        block_groups = groups_for_blocks();
      if (!allocate(block_groups, false, true))
        return false;
      if (try_map(entries, first, end, ids, MapKind::blocks_in_proportion,
                  {1, first_block, last_block,
                   (uint64_t{block_groups} << 32) / (uint64_t{last_block} + 1),
                   2}))
        return true;
    }
    if (!allocate(groups, true, false))
      return false;
    for (uint32_t multiplier : MULTIPLIERS)
      if (try_map(entries, first, end, ids, MapKind::hashed,
                  {multiplier, 0, 0xFFFFFFFFu, groups, MAX_CHAIN}))
        return true;
  }
  reset();
  return false;
}

bool IdTable::allocate(size_t groups, bool positions, bool blocks) {
  const keyentry *entries = entries_;
  reset();
  entries_ = entries;
  const size_t room = groups + MAX_CHAIN - 1;
  const size_t position_bytes = positions ? room * SLOTS * sizeof(uint32_t) : 0;
  const size_t block_bytes = blocks ? room * SLOTS * sizeof(Block) : 0;
  const size_t bytes =
      room * sizeof(Group) + position_bytes + block_bytes + alignof(Group);
  block_ = malloc(bytes);
  if (block_ == nullptr)
    return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(block_);
  constexpr uintptr_t ALIGN = alignof(Group);
  groups_ = reinterpret_cast<Group *>((at + ALIGN - 1) & ~(ALIGN - 1));
  positions_ =
      positions ? reinterpret_cast<uint32_t *>(groups_ + room) : nullptr;
  blocks_ = blocks ? reinterpret_cast<Block *>(groups_ + room) : nullptr;
  home_groups_ = groups;
  bytes_ = bytes;
  memset(groups_, 0, room * sizeof(Group));
  return true;
}

bool IdTable::try_map(const keyentry *entries, size_t first, size_t end,
                      size_t ids, MapKind kind, const Map &map) {
  kind_ = kind;
  map_ = map;
  size_t next = 0;
  bool placed = true;
  if (kind == MapKind::ids_in_proportion && positions_ == nullptr) {
    placed = place_in_order(entries, first, end);
  } else if (kind == MapKind::ids_in_proportion) {
    // Ascending ids, ascending homes: one pass over the store.
    for (size_t e = first; placed && e < end; ++e)
      placed = entries[e].id == 0 ||
               place(tag_of(entries[e].id), static_cast<uint32_t>(e),
                     home_of(entries[e].id), next) != NO_SLOT;
  } else if (kind == MapKind::blocks_in_proportion) {
    placed = place_blocks(entries, first, end);
  } else {
    // The ids in the order of their homes, by the sort the store uses.
    HeapBlock order(2 * ids * sizeof(uint64_t));
    if (!order)
      return false;
    uint64_t *pairs = reinterpret_cast<uint64_t *>(order.data());
    size_t j = 0;
    for (size_t e = first; e < end; ++e)
      if (entries[e].id != 0)
        pairs[j++] = uint64_t{home_of(entries[e].id)} << 32 | e;
    stable_sort_by_id(pairs, pairs + ids, ids);
    for (j = 0; placed && j < ids; ++j) {
      const auto e = static_cast<uint32_t>(pairs[j]);
      placed = place(tag_of(entries[e].id), e,
                     static_cast<size_t>(pairs[j] >> 32), next) != NO_SLOT;
    }
  }
  if (!placed)
    memset(groups_, 0, (home_groups_ + MAX_CHAIN - 1) * sizeof(Group));
  return placed;
}

// Inline: the loops of a build call it for every id.
inline size_t IdTable::place(uint8_t tag, uint32_t position, size_t home,
                             size_t &next) {
  // In the order of their homes, each id takes the first free slot from its
  // home group on: a group's slots fill from its first, and those from an
  // id's home to its slot are all taken.
  const size_t start = home * SLOTS;
  const size_t slot = start > next ? start : next;
  const size_t at = slot / SLOTS;
  if (at - home >= map_.most_chain)
    return NO_SLOT;
  Group &group = groups_[at];
  group.tags[slot % SLOTS] = tag;
  if (positions_ != nullptr)
    positions_[slot] = position;
  else if (blocks_ != nullptr)
    blocks_[slot].first = position;
  else if (slot % SLOTS == 0)
    group.first = position;
  // Every full group it passed says that ids went on past it.
  for (size_t full = home; full < at; ++full)
    groups_[full].first |= RAN_FULL;
  next = slot + 1;
  return slot;
}

bool IdTable::place_in_order(const keyentry *entries, size_t first,
                             size_t end) {
  // place() for ids in step with the store, ascending, each a slot of its
  // own: the members it reads held here, and the next free slot kept as a
  // group and a slot in it, with no division. The build of a table of a
  // full key file is mostly this loop.
  Group *const groups = groups_;
  const uint32_t offset = map_.offset, largest = map_.largest;
  const uint64_t scale = map_.scale;
  const size_t most_chain = map_.most_chain;
  size_t at = 0, within = 0; // the next free slot
  for (size_t e = first; e < end; ++e) {
    const uint32_t id = entries[e].id;
    uint32_t value = id - offset;
    value = value < largest ? value : largest;
    const auto home = static_cast<size_t>((uint64_t{value} * scale) >> 32);
    if (home > at || (home == at && within == 0)) {
      at = home;
      within = 0;
    } else if (at - home >= most_chain) {
      return false;
    } else {
      // Every full group it passes says that ids went on past it.
      for (size_t full = home; full < at; ++full)
        groups[full].first |= RAN_FULL;
    }
    Group &group = groups[at];
    group.tags[within] = tag_of(id);
    if (within == 0)
      group.first = static_cast<uint32_t>(e);
    if (++within == SLOTS) {
      ++at;
      within = 0;
    }
  }
  return true;
}

bool IdTable::place_blocks(const keyentry *entries, size_t first, size_t end) {
  size_t next = 0;
  // The group the blocks go to now, and whether every block in it is full
  // so far. A group is marked as the blocks leave it, so only groups that
  // hold blocks are ever looked at: none past the table's chain.
  size_t filling = NO_SLOT;
  bool all_full = false;
  for (size_t e = first; e < end;) {
    const uint32_t block = entries[e].id >> BLOCK_SHIFT;
    const size_t slot = place(tag_of(block), static_cast<uint32_t>(e),
                              home_of_block(block), next);
    if (slot == NO_SLOT)
      return false;
    uint32_t bits = 0;
    for (; e < end && entries[e].id >> BLOCK_SHIFT == block; ++e)
      bits |= 1u << (entries[e].id & ((1u << BLOCK_SHIFT) - 1));
    blocks_[slot].ids = bits;
    if (slot / SLOTS != filling) {
      mark_if_full(filling, all_full);
      filling = slot / SLOTS;
      all_full = true;
    }
    all_full = all_full && bits == FULL_BLOCK;
  }
  mark_if_full(filling, all_full);
  return true;
}

void IdTable::mark_if_full(size_t g, bool all_full) {
  // A group's slots fill from its first, with blocks in ascending order
  // whose entries are in step with the store: full blocks one after
  // another are sixteen entries apart.
  if (g == NO_SLOT || !all_full)
    return;
  const uint32_t first = blocks_[g * SLOTS].first;
  if (first > FIRST_OF_FULL)
    return;
  groups_[g].first = (groups_[g].first & RAN_FULL) | ALL_FULL | first;
}

const keyentry *IdTable::find_in_blocks(uint32_t id) const {
  NoCount none;
  return look_up_in_blocks(id, none);
}

template <typename Read>
const keyentry *IdTable::look_up_in_blocks(uint32_t id, Read &read) const {
  const uint32_t block = id >> BLOCK_SHIFT;
  const unsigned int bit = id & ((1u << BLOCK_SHIFT) - 1);
  const Group *group = groups_ + home_of_block(block);
  const uint8_t tag = tag_of(block);
  for (size_t chain = 0; chain < MAX_CHAIN; ++chain, ++group) {
    read();
    unsigned int match =
        tag_match(reinterpret_cast<const uint8_t *>(group), tag) >> 4;
    if (group->first & ALL_FULL) {
      // A tag of another block, or of a block of the next group's, reads
      // an entry of another id: a miss, as the id tells.
      for (; match != 0; match &= match - 1) {
        const keyentry *entry =
            &entries_[(group->first & FIRST_OF_FULL) +
                      16 * static_cast<uint32_t>(__builtin_ctz(match)) + bit];
        if (entry->id == id)
          return entry;
      }
      if ((group->first & RAN_FULL) == 0)
        break;
      continue;
    }
    for (; match != 0; match &= match - 1) {
      read(); // the block's record
      const Block &b = blocks_[slot_of(group, match)];
      // Not one of this block's ids, or a block whose tag is the same.
      if ((b.ids >> bit & 1u) == 0)
        continue;
      const unsigned int below =
          b.ids == FULL_BLOCK ? bit : ones_below(b.ids, bit);
      const keyentry *entry = &entries_[b.first + below];
      if (entry->id == id)
        return entry;
    }
    if ((group->first & RAN_FULL) == 0)
      break;
  }
  return nullptr;
}

size_t IdTable::places_read(uint32_t id) const {
  if (groups_ == nullptr)
    return 1;
  Count count;
  if (blocks_ != nullptr)
    look_up_in_blocks(id, count);
  else
    look_up(id, count);
  return count.places;
}

void IdTable::reset() {
  // Tags and positions only: nothing here to wipe.
  free(block_);
  block_ = nullptr;
  groups_ = nullptr;
  positions_ = nullptr;
  blocks_ = nullptr;
  entries_ = nullptr;
  home_groups_ = 0;
  bytes_ = 0;
  map_ = {1, 0, 0, 0, MAX_CHAIN};
  kind_ = MapKind::ids_in_proportion;
}

} // namespace keldra
