#include "plugin/key_index.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldra {

namespace {
constexpr uint32_t UNUSED = 0xFFFFFFFF;
} // namespace

size_t KeyIndex::count_below(const Node &node, uint32_t id) {
  // No branch for the host's ids to mispredict, and no chain of sixteen
  // dependent adds: the node is compared as a whole.
#if defined(__SSE2__)
  // Signed compares order ids whose top bit is flipped as unsigned ids.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i wanted =
      _mm_xor_si128(_mm_set1_epi32(static_cast<int>(id)), flip);
  const __m128i *quarters = reinterpret_cast<const __m128i *>(node.id);
  auto below = [&](int i) {
    return _mm_cmpgt_epi32(wanted,
                           _mm_xor_si128(_mm_load_si128(quarters + i), flip));
  };
  const __m128i all = _mm_packs_epi16(_mm_packs_epi32(below(0), below(1)),
                                      _mm_packs_epi32(below(2), below(3)));
  // A node is in order, so the ids below `id` set the low bits of the mask.
  const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(all));
  return static_cast<size_t>(__builtin_ctz(~mask));
#else
  uint32_t count = 0;
  for (uint32_t each : node.id)
    count += each < id ? 1 : 0;
  return count;
#endif
}

bool KeyIndex::build(const uint32_t *ids, size_t count) {
  reset();
  if (count == 0)
    return true;

  // Nodes on each level, from the leaves up to the one root.
  size_t nodes_on[MAX_LEVELS];
  size_t levels = 0, nodes = 0;
  for (size_t below = count;;) {
    below = (below + FANOUT - 1) / FANOUT;
    nodes_on[levels++] = below;
    nodes += below;
    if (below == 1)
      break;
  }

  block_ = malloc(nodes * sizeof(Node) + alignof(Node) - 1);
  if (block_ == nullptr)
    return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(block_);
  nodes_ = reinterpret_cast<Node *>((at + alignof(Node) - 1) &
                                    ~uintptr_t{alignof(Node) - 1});

  // The root's level comes first in memory, the leaves' last.
  size_t start = 0;
  for (size_t level = 0; level < levels; ++level) {
    level_start_[level] = start;
    start += nodes_on[levels - 1 - level];
  }
  levels_ = levels;

  static_assert(sizeof(Node) == FANOUT * sizeof(uint32_t), "nodes abut");
  uint32_t *leaves =
      reinterpret_cast<uint32_t *>(nodes_ + level_start_[levels - 1]);
  std::copy(ids, ids + count, leaves);
  std::fill(leaves + count, leaves + nodes_on[0] * FANOUT, UNUSED);
  // A node's largest id is its last, unused places included.
  for (size_t level = levels - 1; level-- > 0;) {
    const Node *below = nodes_ + level_start_[level + 1];
    const size_t children = nodes_on[levels - 2 - level];
    Node *here = nodes_ + level_start_[level];
    for (size_t i = 0; i < nodes_on[levels - 1 - level] * FANOUT; ++i)
      here[i / FANOUT].id[i % FANOUT] =
          i < children ? below[i].id[FANOUT - 1] : UNUSED;
  }
  largest_ = ids[count - 1];
  return true;
}

void KeyIndex::reset() {
  free(block_);
  block_ = nullptr;
  nodes_ = nullptr;
  levels_ = 0;
  largest_ = 0;
}

size_t KeyIndex::position_of(uint32_t id) const {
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
  return leaf.id[position % FANOUT] == id ? position : NOT_FOUND;
}

} // namespace keldra
