// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The table of ids for a store whose ids are too far apart for a run. It
// holds nothing of the keys and not even the ids: a slot holds a tag of one
// byte, seven bits of a hash of its id (and the top bit, so that 0 is an
// empty slot), in groups of twelve slots, four groups to a cache line. A
// lookup compares the tags of its home group with its own at once
// (tag_match.h), and reads the entry of a slot that matched from the store,
// where the id is compared; one tag in 128 matches by chance. A miss
// usually reads the group alone.
//
// Which entry a slot stands for: under the maps below that keep the ids in
// ascending order, the table holds them in the order of the store, and each
// group's slots are filled from its first, so the entry of slot i is the
// group's first entry plus i; the group holds that position beside its
// tags. Under the hashed map a position is kept for each slot.
//
// Where a group ran full, the ids that did not fit went on to the next
// group, and the full one says so; a lookup goes on only then, and never
// past MAX_CHAIN groups. Home groups come from the first of these maps that
// keeps every id near home:
//   - ids in proportion: (id - smallest) scaled to the table, when no id
//     goes past the group after its home. Ids spread evenly or at random
//     over a range seldom meet, and the table keeps them in ascending
//     order: lookups in ascending order read the table and the store front
//     to back, and a build is one pass over the store.
//   - blocks in proportion: the same for blocks of 16 ids (id / 16), a slot
//     for each block that holds ids, with the position of its first entry
//     and a bit for each of its ids. Ids that bunch in runs take a slot for
//     each 16, and the entry of an id is its block's first plus the ids of
//     the block below it. A group whose blocks are all full (most, for
//     runs of 16) keeps its first block's first entry itself: a lookup
//     there reads the group and the entry, and no block's record.
//   - hashed: the id times an odd multiplier (Fibonacci hashing first),
//     for ids that meet even so.
// The table has 7 slots for each 4 ids (or blocks): 2.4 bytes an id in
// proportion; the blocks and the hashed map keep positions beside.
//
// Read-only once built: any number of threads may search it at once.
#ifndef KELDRA_CORE_ID_TABLE_H
#define KELDRA_CORE_ID_TABLE_H

#include <cstddef>
#include <cstdint>

#include "core/key_entry.h"
#include "core/tag_match.h"

namespace keldra {

class IdTable {
public:
  // The most groups a lookup reads.
  static constexpr size_t MAX_CHAIN = 8;
  enum class MapKind { ids_in_proportion, blocks_in_proportion, hashed };

  IdTable() = default;
  ~IdTable() { reset(); }
  IdTable(const IdTable &) = delete;
  IdTable &operator=(const IdTable &) = delete;

  // Indexes the ids of `count` entries in ascending order, each id once;
  // entries of id 0, wherever they stand, are left out (they are absent).
  // At most 2^31 entries, which must stay where they are while the table is
  // used. False when memory ran out: the table is then empty.
  // `none_absent`: the caller knows that no entry has id 0.
  bool build(const keyentry *entries, size_t count, bool none_absent = false);
  void reset();

  // The entry of `id`, or null.
  const keyentry *find(uint32_t id) const;

  // For tests: the places a lookup of `id` reads: its groups, 1 to
  // MAX_CHAIN, and the records of blocks it reads beside them (none in a
  // group whose blocks are all full).
  size_t places_read(uint32_t id) const;
  // The bytes of the table and its positions.
  size_t bytes() const { return bytes_; }
  MapKind map_kind() const { return kind_; }

private:
  static constexpr size_t SLOTS = 12;
  static constexpr unsigned int BLOCK_SHIFT = 4; // blocks of 16 ids
  static constexpr uint32_t FULL_BLOCK = 0xFFFFu;
  static constexpr uint32_t RAN_FULL = 0x80000000u; // in `first`
  // Blocks: in `first`, every block of the group is full (all sixteen of
  // its ids), and the rest of `first` is the entry of slot 0's block's
  // first id; each slot's block then has its entries at sixteen times the
  // slot past that, and a lookup needs no block record to find them.
  static constexpr uint32_t ALL_FULL = 0x40000000u;
  static constexpr uint32_t FIRST_OF_FULL = 0x3FFFFFFFu;

  struct alignas(16) Group {
    uint32_t first;      // the entry of slot 0, in order; RAN_FULL, ALL_FULL
    uint8_t tags[SLOTS]; // 0: empty
  };
  static_assert(sizeof(Group) == 16, "a group is one probe");

  // The value of an id under the map, cut to the range the map covers and
  // scaled: its home group.
  struct Map {
    uint32_t multiplier; // 1 for the maps in proportion
    uint32_t offset;     // the smallest id (or block), subtracted
    uint32_t largest;    // the largest value the map covers
    uint64_t scale;      // groups per value, times 2^32
    size_t most_chain;   // the groups a lookup may read
  };

  // By a multiplier of its own: the hashed maps' homes come from the same
  // high bits of their products, and ids that share a home would share a
  // tag.
  static uint8_t tag_of(uint32_t id) {
    return static_cast<uint8_t>(0x80u | (id * 0x85EBCA6Bu) >> 25);
  }
  // Room for the groups, and for a position (and block's ids) in each slot.
  bool allocate(size_t groups, bool positions, bool blocks);
  bool try_map(const keyentry *entries, size_t first, size_t end, size_t ids,
               MapKind kind, const Map &map);
  // The slot it took, or NO_SLOT when that would be too far from home.
  static constexpr size_t NO_SLOT = ~size_t{0};
  size_t place(uint8_t tag, uint32_t position, size_t home, size_t &next);
  bool place_blocks(const keyentry *entries, size_t first, size_t end);
  // Marks group `g` ALL_FULL when `all_full` (its blocks are all full);
  // nothing for NO_SLOT, no group yet.
  void mark_if_full(size_t g, bool all_full);
  bool place_in_order(const keyentry *entries, size_t first, size_t end);
  // Out of line: the lookup of ids, inlined into the key queries, then
  // needs no more registers than its own.
  const keyentry *find_in_blocks(uint32_t id) const;
  // The lookups themselves, telling `read` of each place they read: the
  // tests' count of places is the lookup that finds, not a copy of it. For
  // find(), a `read` that does nothing, which the compiler leaves out.
  struct NoCount {
    void operator()() const {}
  };
  struct Count {
    size_t places = 0;
    void operator()() { ++places; }
  };
  // Always inlined, as the lookup was before it was counted: the key
  // queries would otherwise call it for the hashed map.
  template <typename Read>
  __attribute__((always_inline)) inline const keyentry *
  look_up(uint32_t id, Read &read) const;
  template <typename Read>
  const keyentry *look_up_in_blocks(uint32_t id, Read &read) const;
  // How many of the bits below `bit` are set: a count of sixteen bits with
  // no instruction of its own on every processor.
  static unsigned int ones_below(uint32_t bits, unsigned int bit) {
    uint32_t x = bits & ((1u << bit) - 1);
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
  }
  size_t slot_of(const Group *group, unsigned int match) const {
    return static_cast<size_t>(group - groups_) * SLOTS +
           static_cast<size_t>(__builtin_ctz(match));
  }
  uint32_t position_at(const Group *group, size_t slot) const {
    return positions_ != nullptr
               ? positions_[static_cast<size_t>(group - groups_) * SLOTS + slot]
               : (group->first & ~RAN_FULL) + static_cast<uint32_t>(slot);
  }
  size_t home_of(uint32_t id) const {
    return home_of_value(id * map_.multiplier - map_.offset);
  }
  size_t home_of_block(uint32_t block) const {
    return home_of_value(block - map_.offset);
  }
  size_t home_of_value(uint32_t value) const {
    // Past the range: the last group, where no such id is.
    value = value < map_.largest ? value : map_.largest;
    return static_cast<size_t>((uint64_t{value} * map_.scale) >> 32);
  }

  Group *groups_ = nullptr;       // home groups, then MAX_CHAIN - 1 more
  uint32_t *positions_ = nullptr; // hashed: each slot's entry; else null
  // blocks: each slot's block, its first entry and a bit for each of its
  // ids (all sixteen, mostly: a run); else null.
  struct Block {
    uint32_t first;
    uint32_t ids;
  };
  Block *blocks_ = nullptr;
  const keyentry *entries_ = nullptr;
  void *block_ = nullptr;
  size_t home_groups_ = 0;
  size_t bytes_ = 0;
  Map map_ = {1, 0, 0, 0, MAX_CHAIN};
  MapKind kind_ = MapKind::ids_in_proportion;
};

inline const keyentry *IdTable::find(uint32_t id) const {
  if (blocks_ != nullptr)
    return find_in_blocks(id);
  NoCount none;
  return look_up(id, none);
}

template <typename Read>
inline const keyentry *IdTable::look_up(uint32_t id, Read &read) const {
  const uint8_t tag = tag_of(id);
  const Group *group;
  if (positions_ == nullptr) {
    // Ids in proportion, in step with the store: no multiplier to apply,
    // and each slot's entry the group's first plus the slot.
    group = groups_ + home_of_value(id - map_.offset);
    for (size_t chain = 0; chain < MAX_CHAIN; ++chain, ++group) {
      read();
      unsigned int match =
          tag_match(reinterpret_cast<const uint8_t *>(group), tag) >> 4;
      for (; match != 0; match &= match - 1) {
        const keyentry *entry =
            &entries_[(group->first & ~RAN_FULL) +
                      static_cast<uint32_t>(__builtin_ctz(match))];
        if (entry->id == id)
          return entry;
      }
      if ((group->first & RAN_FULL) == 0)
        break;
    }
    return nullptr;
  }
  group = groups_ + home_of(id);
  for (size_t chain = 0; chain < MAX_CHAIN; ++chain, ++group) {
    read();
    // The first four bytes are the group's position, not tags.
    unsigned int match =
        tag_match(reinterpret_cast<const uint8_t *>(group), tag) >> 4;
    for (; match != 0; match &= match - 1) {
      const keyentry *entry = &entries_[position_at(
          group, static_cast<size_t>(__builtin_ctz(match)))];
      if (entry->id == id)
        return entry;
    }
    if ((group->first & RAN_FULL) == 0)
      break;
  }
  return nullptr;
}

} // namespace keldra

#endif // KELDRA_CORE_ID_TABLE_H
