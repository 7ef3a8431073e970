// A search index over the key store's sorted ids: a static B+ tree whose
// nodes are one cache line of 16 ids each.
//
// A plain binary search of 15,000 ids takes 14 dependent reads, most of them
// from lines the previous query did not touch. Here a query reads one line a
// level, four levels for a full key file, and the upper levels are small
// enough to stay in the first-level cache. The search is still logarithmic:
// a base-16 descent of an ordered array.
//
// Built once a load has ordered the store; read-only afterwards, like the
// store, so any number of threads may search it at once.
#ifndef KELDRA_PLUGIN_KEY_INDEX_H
#define KELDRA_PLUGIN_KEY_INDEX_H

#include <cstddef>
#include <cstdint>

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

  // Indexes `count` ids in ascending order, each at most once. False when
  // memory ran out: the index is then empty.
  bool build(const uint32_t *ids, size_t count);
  void reset();
  bool empty() const { return levels_ == 0; }

  // The position of `id` among the ids indexed, or NOT_FOUND.
  size_t position_of(uint32_t id) const;

private:
  static constexpr size_t FANOUT = 16;
  static constexpr uint32_t UNUSED_ID = 0xFFFFFFFF;
  // Eight levels of 16 reach 16^8 = 2^32 ids, more than there are.
  static constexpr size_t MAX_LEVELS = 8;

  // Each id in a leaf node; in an inner node, the largest id under each of
  // its children. Unused places hold the largest possible id, so that every
  // node is in order throughout. Held with the top bit flipped: signed
  // compares, the only ones SSE2 has, then order them as unsigned ids.
  struct alignas(64) Node {
    int32_t id[FANOUT];
  };
  static int32_t stored(uint32_t id) {
    return static_cast<int32_t>(id ^ 0x80000000u);
  }

  static size_t count_below(const Node &node, uint32_t id);

  void *block_ = nullptr; // from malloc; nodes_ is its first aligned line
  Node *nodes_ = nullptr;
  size_t level_start_[MAX_LEVELS] = {}; // the root's level first
  size_t levels_ = 0;
  uint32_t largest_ = 0;
};

// The search is here, where the key queries can inline it: it is their
// whole cost.

inline size_t KeyIndex::count_below(const Node &node, uint32_t id) {
  // No branch for the host's ids to mispredict, and no chain of sixteen
  // dependent adds: the node is compared as a whole.
  const int32_t wanted = stored(id);
#if defined(__SSE2__)
  const __m128i all_wanted = _mm_set1_epi32(wanted);
  const __m128i *quarters = reinterpret_cast<const __m128i *>(node.id);
  auto below = [&](int i) {
    return _mm_cmpgt_epi32(all_wanted, _mm_load_si128(quarters + i));
  };
  const __m128i all = _mm_packs_epi16(_mm_packs_epi32(below(0), below(1)),
                                      _mm_packs_epi32(below(2), below(3)));
  // A node is in order, so the ids below `id` set the low bits of the mask.
  const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(all));
  return static_cast<size_t>(__builtin_ctz(~mask));
#else
  uint32_t count = 0;
  for (int32_t each : node.id)
    count += each < wanted ? 1 : 0;
  return count;
#endif
}

inline size_t KeyIndex::position_of(uint32_t id) const {
  // Past the largest id there is nothing to find; at or below it, every
  // level has a child whose largest id is at least `id`, and the descent
  // follows the first.
  if (levels_ == 0 || id > largest_)
    return NOT_FOUND;
  size_t position = 0;
  for (size_t level = 0; level < levels_; ++level)
    position = position * FANOUT +
               count_below(nodes_[level_start_[level] + position], id);
  const Node &leaf = nodes_[level_start_[levels_ - 1] + position / FANOUT];
  return leaf.id[position % FANOUT] == stored(id) ? position : NOT_FOUND;
}

} // namespace keldra

#endif // KELDRA_PLUGIN_KEY_INDEX_H
