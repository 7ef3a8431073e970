// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key store: every key the plugin serves, by key id, from the load at
// initialisation until deinitialisation.
//
// A load appends one entry for each key line and then calls finish(), which
// orders the entries by id, keeps the one appended last for each id and
// indexes them. Lookups see the entries of the last finish() alone: what was
// appended since stays out of sight until the next one.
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
#include "core/secure_memory.h"

namespace keldra {

class KeyStore {
public:
  // Adds a copy of the entry (its first `length` key bytes) to the load in
  // progress. False when memory ran out; the store is unchanged then.
  bool append(const keyentry &entry);

  // Makes room for `count` entries in all, when memory allows; only a hint.
  void reserve(size_t count);

  // Ends a load: the entries appended are ordered by id, the last appended
  // of each id replaces any other, and the ids are indexed. Entries that
  // came in ascending order are not sorted again. False when memory ran out;
  // the store is then emptied, since it could not be searched.
  bool finish();

  size_t count() const { return index_.count(); }
  const keyentry *find(uint32_t id) const;
  // The slots of the index a lookup of `id` reads (for tests).
  size_t probes_for(uint32_t id) const { return index_.probes_for(id); }
  // Present: held, and the entry's id is not 0.
  bool is_present(uint32_t id) const;

  // The entries found by find(), in ascending id order.
  const keyentry *begin() const { return entries_.data(); }
  const keyentry *end() const { return entries_.data() + count(); }

  // Removes every entry and gives its memory back, wiped. Usable afterwards.
  void clear();

private:
  bool order_appended();
  // append() when the room made ahead is used up.
  bool append_growing(const keyentry &entry);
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

  // The first count() entries are ordered and indexed; any behind them were
  // appended since the last finish().
  SecureVector<keyentry> entries_;
  KeyIndex index_;
};

// Appends and lookups are inline: one is what each key line of a load
// costs, the other what the host's key queries cost.

inline bool KeyStore::append(const keyentry &entry) {
  if (entries_.size() == entries_.capacity())
    return append_growing(entry);
  entries_.emplace_back();
  copy_key(entries_.back(), entry);
  return true;
}

inline const keyentry *KeyStore::find(uint32_t id) const {
  return index_.find(id);
}

inline bool KeyStore::is_present(uint32_t id) const {
  // An entry is indexed under its own id, and never under 0.
  return index_.find(id) != nullptr;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_STORE_H
