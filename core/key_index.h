// A search index over the key store's ids: a static B+ tree whose nodes are
// one cache line of 16 ids each.
//
// A plain binary search of 15,000 ids takes 14 dependent reads, most of them
// from lines the previous query did not touch. Here a query reads one line a
// level, four levels for a full key file, and the upper levels are small
// enough to stay in the first-level cache. The search is still logarithmic:
// a base-16 descent of an ordered array.
//
// Built once when a load finishes; read-only afterwards, like the store, so
// any number of threads may search it at once.
#ifndef KELDRA_CORE_KEY_INDEX_H
#define KELDRA_CORE_KEY_INDEX_H

#include <cstddef>
#include <cstdint>

#include "core/key_entry.h"

namespace keldra {

class KeyIndex {
public:
  static constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

  KeyIndex() = default;
  ~KeyIndex() { reset(); }
  KeyIndex(const KeyIndex &) = delete;
  KeyIndex &operator=(const KeyIndex &) = delete;

  // Indexes the ids of `count` entries, in ascending order and each id at
  // most once. False when memory ran out: the index is then empty.
  bool build(const keyentry *entries, size_t count);
  void reset();
  // How many ids the index holds.
  size_t count() const { return count_; }

  // The position of `id` among the ids indexed, or NOT_FOUND.
  size_t position_of(uint32_t id) const;

private:
  static constexpr size_t FANOUT = 16;
  static constexpr uint32_t UNUSED_ID = 0xFFFFFFFF;
  // Eight levels of 16 reach 16^8 = 2^32 ids, more than there are.
  static constexpr size_t MAX_LEVELS = 8;

  // Each id in a leaf node; in an inner node, the largest id under each of
  // its children. Unused places hold the largest possible id, so that every
  // node is in order throughout. Held with the top bit flipped, so that the
  // signed lane compares every vector unit has order them as unsigned ids.
  using Lanes = int32_t __attribute__((vector_size(FANOUT * sizeof(int32_t))));
  struct alignas(64) Node {
    Lanes id;
  };
  static int32_t stored(uint32_t id) {
    return static_cast<int32_t>(id ^ 0x80000000u);
  }

  static size_t count_below(const Node &node, int32_t wanted);

  void *block_ = nullptr; // from malloc; nodes_ is its first aligned line
  Node *nodes_ = nullptr;
  size_t level_start_[MAX_LEVELS] = {}; // the root's level first
  size_t levels_ = 0;
  size_t count_ = 0;
  uint32_t largest_ = 0;
};

// The search is here, where the key queries can inline it: it is their
// whole cost.

inline size_t KeyIndex::count_below(const Node &node, int32_t wanted) {
  // The node is compared as a whole: no branch for the host's ids to
  // mispredict, and no chain of sixteen dependent adds. A true lane is -1.
  const Lanes below = node.id < wanted;
  int32_t sum = 0;
  for (size_t lane = 0; lane < FANOUT; ++lane)
    sum += below[lane];
  return static_cast<size_t>(-sum);
}

inline size_t KeyIndex::position_of(uint32_t id) const {
  // Past the largest id there is nothing to find; at or below it, every
  // level has a child whose largest id is at least `id`, and the descent
  // follows the first.
  if (id > largest_ || count_ == 0)
    return NOT_FOUND;
  const int32_t wanted = stored(id);
  size_t position = 0;
  for (size_t level = 0; level < levels_; ++level)
    position = position * FANOUT +
               count_below(nodes_[level_start_[level] + position], wanted);
  const Node &leaf = nodes_[level_start_[levels_ - 1] + position / FANOUT];
  return leaf.id[position % FANOUT] == wanted ? position : NOT_FOUND;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_INDEX_H
