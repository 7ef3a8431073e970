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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Four ids to a vector register of every 64-bit processor's vector unit.
  using Quad = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));
  struct alignas(64) Node {
    Quad quad[FANOUT / 4];
    int32_t id(size_t i) const { return quad[i / 4][i % 4]; }
    void set(size_t i, int32_t value) { quad[i / 4][i % 4] = value; }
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
  // The node is compared as a whole, four ids at a time: no branch for the
  // host's ids to mispredict, and no chain of sixteen dependent adds. A true
  // lane is -1.
  const Quad below[4] = {node.quad[0] < wanted, node.quad[1] < wanted,
                         node.quad[2] < wanted, node.quad[3] < wanted};
#if defined(__SSE2__)
  // Every 64-bit x86 has SSE2: the sixteen answers packed into one mask,
  // whose low bits are set for the ids below (a node is in order), take
  // about a fifth less time a query than adding the lanes up.
  auto lanes = [&](int i) { return reinterpret_cast<const __m128i &>(below[i]); };
  const __m128i all = _mm_packs_epi16(_mm_packs_epi32(lanes(0), lanes(1)),
                                      _mm_packs_epi32(lanes(2), lanes(3)));
  const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(all));
  return static_cast<size_t>(__builtin_ctz(~mask));
#else
  const Quad sum = below[0] + below[1] + below[2] + below[3];
  return static_cast<size_t>(-(sum[0] + sum[1] + sum[2] + sum[3]));
#endif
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
  return leaf.id(position % FANOUT) == wanted ? position : NOT_FOUND;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_INDEX_H
