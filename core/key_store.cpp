// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_store.h"

#include "core/id_sort.h"
#include "core/secure_memory.h"

namespace keldra {

namespace {

constexpr size_t ENTRY = sizeof(keyentry);

// Whether the ids of `count` entries ascend with no id twice.
bool ascending(const keyentry *entries, size_t count) {
  for (size_t i = 1; i < count; ++i)
    if (entries[i - 1].id >= entries[i].id)
      return false;
  return true;
}

} // namespace

bool KeyStore::append_growing(const keyentry &entry) {
  const size_t least = KeyPages::page_size() / ENTRY;
  if (!make_room(staged_capacity_ > least / 2 ? 2 * staged_capacity_ : least))
    return false;
  copy_key(staged()[staged_count_++], entry);
  return true;
}

void KeyStore::reserve(size_t count) {
  if (count > staged_capacity_ - staged_count_)
    make_room(staged_count_ + count);
  // Without the room the entries still go in one by one; growth may fail
  // there, and is reported there.
}

bool KeyStore::make_room(size_t capacity) {
  if (capacity > SIZE_MAX / ENTRY)
    return false;
  KeyPages larger;
  if (!larger.map(capacity * ENTRY))
    return false;
  if (staged_count_ > 0)
    memcpy(larger.data(), staged_pages_.data(), staged_count_ * ENTRY);
  staged_pages_.release(staged_count_ * ENTRY);
  staged_pages_ = std::move(larger);
  staged_capacity_ = staged_pages_.size() / ENTRY;
  return true;
}

bool KeyStore::finish() {
  if (staged_count_ == 0) {
    drop_appended();
    return true;
  }
  if (!merge_appended() || !index_.build(entries(), count_)) {
    clear();
    return false;
  }
  return true;
}

bool KeyStore::merge_appended() {
  const size_t held = count_, added = staged_count_, total = held + added;
  const keyentry *old = entries();
  const keyentry *appended = staged();
  KeyPages merged;
  size_t kept = total;

  if (ascending(appended, added) &&
      (held == 0 || old[held - 1].id < appended[0].id)) {
    if (held == 0) {
      // The usual load: the appended entries are the store, in the room
      // made for them less what the text did not fill.
      staged_pages_.shrink(added * ENTRY);
      merged = std::move(staged_pages_);
      staged_count_ = staged_capacity_ = 0;
    } else {
      if (!merged.map(total * ENTRY))
        return false;
      memcpy(merged.data(), old, held * ENTRY);
      memcpy(merged.data() + held * ENTRY, appended, added * ENTRY);
    }
  } else {
    // Ordering (id, position) pairs by id puts the entries of one id next
    // to each other in the order they were appended, so the last of each
    // run is the one that wins.
    HeapBlock order(2 * total * sizeof(uint64_t));
    if (!order)
      return false;
    uint64_t *pairs = reinterpret_cast<uint64_t *>(order.data());
    uint64_t *scratch = pairs + total;
    for (size_t j = 0; j < total; ++j) {
      const uint32_t id = j < held ? old[j].id : appended[j - held].id;
      pairs[j] = (uint64_t{id} << 32) | j;
    }
    stable_sort_by_id(pairs, scratch, total);
    auto wins = [&](size_t j) {
      return j + 1 == total || (pairs[j + 1] >> 32) != (pairs[j] >> 32);
    };
    kept = 0;
    for (size_t j = 0; j < total; ++j)
      kept += wins(j) ? 1 : 0;
    if (!merged.map(kept * ENTRY))
      return false;
    auto *out = reinterpret_cast<keyentry *>(merged.data());
    for (size_t j = 0; j < total; ++j) {
      if (!wins(j))
        continue;
      const size_t from = pairs[j] & 0xFFFFFFFFu;
      *out++ = from < held ? old[from] : appended[from - held];
    }
  }
  index_.reset();
  pages_.release(held * ENTRY);
  pages_ = std::move(merged);
  count_ = kept;
  drop_appended();
  pages_.lock();
  return true;
}

void KeyStore::drop_appended() {
  staged_pages_.release(staged_count_ * ENTRY);
  staged_count_ = 0;
  staged_capacity_ = 0;
}

void KeyStore::clear() {
  index_.reset();
  pages_.release(count_ * ENTRY);
  count_ = 0;
  drop_appended();
}

} // namespace keldra
