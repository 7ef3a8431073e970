#include "plugin/key_store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace keldra {

// Constructed when the library is loaded; its destructor, registered at the
// same time, wipes and frees whatever it still holds when the library goes.
KeyStore keys;

namespace {

// A record reused line after line may hold another key's bytes behind its
// own; none of them stay in the store.
void clear_tail(keyentry &entry) {
  if (entry.length < MAX_KEY_LENGTH)
    memset(entry.key + entry.length, 0, MAX_KEY_LENGTH - entry.length);
}

// Field by field: the record's key was just written in 16-byte pieces from
// its own start, and reading it back in the same pieces lets the processor
// hand the stores straight on, where a copy of the whole struct would read
// across them and wait.
void copy_entry(keyentry &to, const keyentry &from) {
  to.id = from.id;
  to.length = from.length;
  memcpy(to.key, from.key, MAX_KEY_LENGTH);
  clear_tail(to);
}

// Sorts (id << 32 | position) pairs by id, keeping pairs of one id in the
// order they come in: a least significant digit radix sort over the id's four
// bytes, each pass stable, skipping a byte that every id shares (the high
// bytes of small ids).
void sort_by_id(SecureVector<uint64_t> &pairs) {
  if (pairs.size() < 2)
    return;
  SecureVector<uint64_t> scratch(pairs.size());
  for (unsigned int shift = 32; shift < 64; shift += 8) {
    size_t start[257] = {};
    for (uint64_t pair : pairs)
      ++start[((pair >> shift) & 0xFF) + 1];
    if (start[((pairs[0] >> shift) & 0xFF) + 1] == pairs.size())
      continue;
    for (size_t digit = 1; digit < 257; ++digit)
      start[digit] += start[digit - 1];
    for (uint64_t pair : pairs)
      scratch[start[(pair >> shift) & 0xFF]++] = pair;
    pairs.swap(scratch);
  }
}

} // namespace

bool KeyStore::insert_or_replace(const keyentry &entry) {
  bool in_order = true;
  if (settled_ && !ids_.empty() && entry.id <= ids_.back()) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), entry.id);
    if (*it == entry.id) {
      copy_entry(entries_[static_cast<size_t>(it - ids_.begin())], entry);
      return true;
    }
    in_order = false;
  }
  try {
    ids_.push_back(entry.id);
    try {
      entries_.emplace_back();
    } catch (...) {
      ids_.pop_back();
      throw;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  copy_entry(entries_.back(), entry);
  settled_ = settled_ && in_order;
  if (!index_.empty())
    index_.reset();
  return true;
}

void KeyStore::reserve(size_t count) {
  try {
    ids_.reserve(count);
    entries_.reserve(count);
  } catch (const std::bad_alloc &) {
    // The entries still go in one by one; growth may fail there, and is
    // reported there.
  }
}

bool KeyStore::settle() {
  if (!settled_ && !restore_order())
    return false;
  if (index_.empty())
    index_.build(ids_.data(), ids_.size());
  return true;
}

bool KeyStore::restore_order() {
  const size_t n = ids_.size();
  try {
    // Ordering (id, insertion position) pairs by id puts the entries of one
    // id next to each other in insertion order, so the last of each run is
    // the one that wins.
    SecureVector<uint64_t> order(n);
    for (size_t i = 0; i < n; ++i)
      order[i] = (uint64_t{ids_[i]} << 32) | i;
    sort_by_id(order);

    auto superseded = [&](size_t i) {
      return i + 1 < n && (order[i + 1] >> 32) == (order[i] >> 32);
    };
    size_t unique = 0;
    for (size_t i = 0; i < n; ++i)
      unique += superseded(i) ? 0 : 1;

    SecureVector<keyentry> sorted;
    SecureVector<uint32_t> sorted_ids;
    sorted.reserve(unique);
    sorted_ids.reserve(unique);
    for (size_t i = 0; i < n; ++i) {
      if (superseded(i))
        continue;
      const size_t from = static_cast<size_t>(order[i] & 0xFFFFFFFFu);
      sorted.push_back(entries_[from]);
      sorted_ids.push_back(ids_[from]);
    }
    entries_.swap(sorted); // the old entries are wiped as `sorted` goes
    ids_.swap(sorted_ids);
  } catch (const std::bad_alloc &) {
    clear();
    return false;
  }
  settled_ = true;
  return true;
}

void KeyStore::clear() {
  SecureVector<keyentry>().swap(entries_);
  SecureVector<uint32_t>().swap(ids_);
  index_.reset();
  settled_ = true;
}

} // namespace keldra
