// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/keytext/key_changes.h"

#include <cstring>

namespace keldra_keys {

// Compares two key stores by id and puts the differences into words. An id present in both stores
// lands in at most one list: a new length makes it resized, and only keys of equal length have
// their bytes compared, which keeps memcmp() inside both. Lengths are in bytes and reported in
// bits, so 32 becomes 256.
KeyChanges compare_keys(const keldra::KeyStore &before,
                        const keldra::KeyStore &after) {
  KeyChanges changes;
  for (const keldra::keyentry &old : before) {
    const keldra::keyentry *now = after.find(old.id);
    if (now == nullptr)
      changes.removed.push_back({old.id, old.length * 8, 0});
    else if (now->length != old.length)
      changes.resized.push_back({old.id, old.length * 8, now->length * 8});
    else if (memcmp(now->key, old.key, old.length) != 0)
      changes.changed.push_back({old.id, old.length * 8, now->length * 8});
  }
  for (const keldra::keyentry &now : after)
    if (before.find(now.id) == nullptr)
      changes.added.push_back({now.id, 0, now.length * 8});
  return changes;
}

// Lines are grouped by kind, not sorted by id across kinds. Both changed and resized keys read
// "changed key"; the brackets tell them apart, and no key bytes are shown.
std::vector<std::string> describe(const KeyChanges &changes) {
  std::vector<std::string> lines;
  auto bits = [](uint32_t b) { return std::to_string(b) + " bits"; };
  for (const KeyChange &c : changes.added)
    lines.push_back("added key " + std::to_string(c.id) + " (" +
                    bits(c.new_bits) + ")");
  for (const KeyChange &c : changes.removed)
    lines.push_back("removed key " + std::to_string(c.id) + " (" +
                    bits(c.old_bits) + ")");
  for (const KeyChange &c : changes.changed)
    lines.push_back("changed key " + std::to_string(c.id) +
                    " (its bytes differ)");
  for (const KeyChange &c : changes.resized)
    lines.push_back("changed key " + std::to_string(c.id) + " (" +
                    bits(c.old_bits) + " to " + bits(c.new_bits) + ")");
  return lines;
}

} // namespace keldra_keys
