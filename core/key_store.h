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
  // Present: held, and the entry's id is not 0.
  bool is_present(uint32_t id) const;

  // The entries found by find(), in ascending id order.
  const keyentry *begin() const { return entries_.data(); }
  const keyentry *end() const { return entries_.data() + count(); }

  // Removes every entry and gives its memory back, wiped. Usable afterwards.
  void clear();

private:
  bool order_appended();

  // The first count() entries are ordered and indexed; any behind them were
  // appended since the last finish().
  SecureVector<keyentry> entries_;
  KeyIndex index_;
};

// Lookups are inline: they are what the host's key queries cost.

inline const keyentry *KeyStore::find(uint32_t id) const {
  const size_t i = index_.position_of(id);
  return i == KeyIndex::NOT_FOUND ? nullptr : &entries_[i];
}

inline bool KeyStore::is_present(uint32_t id) const {
  // An entry is indexed under its own id, so the id found is the entry's.
  return id != 0 && index_.position_of(id) != KeyIndex::NOT_FOUND;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_STORE_H
