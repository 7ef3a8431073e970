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
  // Eight levels of 16 reach 16^8 = 2^32 ids, more than there are.
  static constexpr size_t MAX_LEVELS = 8;

  // Each id in a leaf node; in an inner node, the largest id under each of
  // its children. Unused places hold the largest possible id, so that every
  // node is in order throughout.
  struct alignas(64) Node {
    uint32_t id[FANOUT];
  };

  static size_t count_below(const Node &node, uint32_t id);

  void *block_ = nullptr; // from malloc; nodes_ is its first aligned line
  Node *nodes_ = nullptr;
  size_t level_start_[MAX_LEVELS] = {}; // the root's level first
  size_t levels_ = 0;
  uint32_t largest_ = 0;
};

} // namespace keldra

#endif // KELDRA_PLUGIN_KEY_INDEX_H
