#include "core/key_index.h"

#include <cstdlib>

namespace keldra {

bool KeyIndex::build(const keyentry *entries, size_t count) {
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

  Node *leaves = nodes_ + level_start_[levels - 1];
  for (size_t i = 0; i < nodes_on[0] * FANOUT; ++i)
    leaves[i / FANOUT].set(i % FANOUT,
                           stored(i < count ? entries[i].id : UNUSED_ID));
  // A node's largest id is its last, unused places included.
  for (size_t level = levels - 1; level-- > 0;) {
    const Node *below = nodes_ + level_start_[level + 1];
    const size_t children = nodes_on[levels - 2 - level];
    Node *here = nodes_ + level_start_[level];
    for (size_t i = 0; i < nodes_on[levels - 1 - level] * FANOUT; ++i)
      here[i / FANOUT].set(i % FANOUT, i < children ? below[i].id(FANOUT - 1)
                                                    : stored(UNUSED_ID));
  }
  largest_ = entries[count - 1].id;
  count_ = count;
  return true;
}

void KeyIndex::reset() {
  // The index holds ids alone, never a key: nothing to wipe.
  free(block_);
  block_ = nullptr;
  nodes_ = nullptr;
  levels_ = 0;
  count_ = 0;
  largest_ = 0;
}

} // namespace keldra
