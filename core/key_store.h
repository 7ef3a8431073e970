// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key store: every key the plugin serves, by key id, from the load at
// initialisation until deinitialisation.
//
// A load appends one entry for each key line and then calls finish(), which
// orders the entries by id, keeps the one appended last for each id, puts
// them in pages of exactly their size and indexes them. Lookups see the
// entries of the last finish() alone: what was appended since stays out of
// sight until the next one.
//
// Each key is held once, in one array of entries in ascending id order, in
// key pages (key_pages.h): never in a core dump, locked into memory where
// the limit allows, wiped before the pages go. The index holds ids and
// positions into that array. What a load appends waits in key pages of its
// own, sized ahead from the text (reserve), which finish() hands on or
// wipes and gives back.
//
// Thread safety: the loader writes the store on the host's initialising
// thread; between initialisation and deinitialisation it is read-only, and
// any number of threads may call the const members at once. No lock guards it.
#ifndef KELDRA_CORE_KEY_STORE_H
#define KELDRA_CORE_KEY_STORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/key_entry.h"
#include "core/key_index.h"
#include "core/key_pages.h"

namespace keldra {

class KeyStore {
public:
  KeyStore() = default;
  ~KeyStore() { clear(); }
  KeyStore(const KeyStore &) = delete;
  KeyStore &operator=(const KeyStore &) = delete;

  // Adds a copy of the entry (its first `length` key bytes) to the load in
  // progress. False when memory ran out; the store is unchanged then.
  bool append(const keyentry &entry);

  // Makes room ahead for `count` more entries of the load in progress, when
  // memory allows; only a hint. Room never used costs no memory.
  void reserve(size_t count);

  // Ends a load: the entries appended are ordered by id, the last appended
  // of each id replaces any other, and the ids are indexed. Entries that
  // came in ascending order are not sorted again. False when memory ran out;
  // the store is then emptied, since it could not be searched.
  bool finish();

  size_t count() const { return count_; }
  const keyentry *find(uint32_t id) const { return index_.find(id); }
  // Present: held, and the entry's id is not 0.
  bool is_present(uint32_t id) const {
    // An entry is indexed under its own id, and never under 0.
    return index_.holds(id);
  }
  // The slots of the index a lookup of `id` reads (for tests).
  size_t probes_for(uint32_t id) const { return index_.probes_for(id); }
  KeyIndex::Form index_form() const { return index_.form(); }

  // The entries found by find(), in ascending id order.
  const keyentry *begin() const { return entries(); }
  const keyentry *end() const { return entries() + count_; }

  // Whether the keys found by find() are locked into memory, and left out
  // of core dumps (both true for an empty store); errno of each refusal.
  bool locked() const { return count_ == 0 || pages_.locked(); }
  bool dump_excluded() const { return count_ == 0 || pages_.dump_excluded(); }
  int lock_error() const { return pages_.lock_error(); }
  int dump_error() const { return pages_.dump_error(); }
  // The bytes of the key pages, and of those and the index, as held now.
  size_t key_bytes() const { return pages_.size(); }
  size_t bytes() const { return pages_.size() + index_.bytes(); }

  // Removes every entry and gives its memory back, wiped. Usable afterwards.
  void clear();

private:
  const keyentry *entries() const {
    return reinterpret_cast<const keyentry *>(pages_.data());
  }
  keyentry *staged() const {
    return reinterpret_cast<keyentry *>(staged_pages_.data());
  }
  // append() when the room made ahead is used up.
  bool append_growing(const keyentry &entry);
  bool make_room(size_t capacity);
  // The entries held and those appended, in one ordered array of pages of
  // its own; false when memory ran out, with the store as it was.
  bool merge_appended();
  void drop_appended();
  // The entry into `stored`, field by field: the parser has just written
  // the key in 16-byte pieces from its own start, and reading it back in the
  // same pieces lets the processor hand the stores straight on, where a copy
  // of the whole record would read across them and wait. Only the key's own
  // bytes are kept: a record reused line after line may hold another key's
  // bytes behind them.
  static void copy_key(keyentry &stored, const keyentry &entry) {
    const uint32_t length =
        entry.length < MAX_KEY_LENGTH ? entry.length : MAX_KEY_LENGTH;
    stored.id = entry.id;
    stored.length = length;
    memcpy(stored.key, entry.key, MAX_KEY_LENGTH);
    memset(stored.key + length, 0, MAX_KEY_LENGTH - length);
  }

  // count_ entries, ordered and indexed.
  KeyPages pages_;
  size_t count_ = 0;
  // The load in progress: staged_count_ entries appended since the last
  // finish(), room for staged_capacity_.
  KeyPages staged_pages_;
  size_t staged_count_ = 0;
  size_t staged_capacity_ = 0;
  KeyIndex index_;
};

// Appends are inline: one is what each key line of a load costs.
inline bool KeyStore::append(const keyentry &entry) {
  if (staged_count_ == staged_capacity_)
    return append_growing(entry);
  copy_key(staged()[staged_count_++], entry);
  return true;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_STORE_H
