// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_index.h"

#include <cstdlib>
#include <cstring>

#include "core/secure_memory.h"

namespace keldra {

namespace {

// 2^32 over the golden ratio, then odd multipliers far from it and from each
// other, for the rare set of ids that meets under the first.
constexpr uint32_t MULTIPLIERS[] = {2654435769u, 2246822519u, 3266489917u,
                                    668265263u, 374761393u};

} // namespace

bool KeyIndex::build(const keyentry *entries, size_t count) {
  reset();
  if (count == 0)
    return true;
  // Ascending and each id once: they run without a gap when the last is as
  // far from the first as there are entries. Id 0 is no id.
  if (entries[0].id != EMPTY &&
      entries[count - 1].id - entries[0].id == count - 1) {
    run_ = entries;
    first_ = entries[0].id;
    count_ = count;
    return true;
  }
  // At least twice as many slots as entries.
  size_t slots = 16;
  unsigned int bits = 4;
  while (slots < 2 * count) {
    slots *= 2;
    ++bits;
  }
  for (; bits <= 32; slots *= 2, ++bits) {
    // The ids first, then the entries, each array in one block.
    block_ = malloc(slots * (sizeof(uint32_t) + sizeof(keyentry)));
    if (block_ == nullptr)
      return false;
    ids_ = static_cast<uint32_t *>(block_);
    entries_ = reinterpret_cast<keyentry *>(ids_ + slots);
    mask_ = slots - 1;
    shift_ = 32 - bits;
    count_ = count;
    for (uint32_t multiplier : MULTIPLIERS)
      if (fill(entries, count, multiplier))
        return true;
    // No multiplier kept every run short: twice the room.
    reset();
  }
  return false;
}

bool KeyIndex::fill(const keyentry *entries, size_t count,
                    uint32_t multiplier) {
  memset(ids_, 0, slots() * sizeof(uint32_t));
  multiplier_ = multiplier;
  keyentry moving;
  for (size_t e = 0; e < count; ++e) {
    // An entry of id 0 is absent by definition, and 0 marks an empty slot.
    if (entries[e].id == EMPTY)
      continue;
    moving = entries[e];
    size_t i = home_of(moving.id);
    for (size_t far = 0;; ++far, i = (i + 1) & mask_) {
      if (far == MAX_PROBES) {
        wipe(&moving, sizeof moving);
        wipe_taken();
        return false;
      }
      const uint32_t here = ids_[i];
      if (here == EMPTY) {
        ids_[i] = moving.id;
        entries_[i] = moving;
        break;
      }
      // The id that has come further from home takes the place; the one it
      // takes it from moves on.
      const size_t here_far = distance(here, i);
      if (here_far < far) {
        keyentry displaced = entries_[i];
        ids_[i] = moving.id;
        entries_[i] = moving;
        moving = displaced;
        wipe(&displaced, sizeof displaced);
        far = here_far;
      }
    }
  }
  wipe(&moving, sizeof moving);
  return true;
}

void KeyIndex::wipe_taken() {
  for (size_t i = 0; i <= mask_; ++i)
    if (ids_[i] != EMPTY)
      wipe(&entries_[i], sizeof(keyentry));
}

size_t KeyIndex::probes_for(uint32_t id) const {
  if (count_ == 0)
    return 0;
  if (run_ != nullptr)
    return 1;
  size_t probes = 1;
  size_t i = home_of(id);
  for (size_t far = 0;; ++far, i = (i + 1) & mask_, ++probes) {
    const uint32_t here = ids_[i];
    if (here == id || here == EMPTY || distance(here, i) < far)
      return probes;
  }
}

void KeyIndex::reset() {
  // The entries hold keys; only the taken slots were ever written.
  if (block_ != nullptr)
    wipe_taken();
  free(block_);
  block_ = nullptr;
  run_ = nullptr;
  first_ = 0;
  ids_ = nullptr;
  entries_ = nullptr;
  mask_ = 0;
  shift_ = 32;
  multiplier_ = 0;
  count_ = 0;
}

} // namespace keldra
