// The key store: every key the plugin serves, by key id, from the load at
// initialisation until deinitialisation.
//
// Thread safety: the loader writes the store on the host's initialising
// thread; between initialisation and deinitialisation it is read-only, and
// any number of threads may call the const members at once. No lock guards it.
#ifndef KELDRA_PLUGIN_KEY_STORE_H
#define KELDRA_PLUGIN_KEY_STORE_H

#include <cstddef>
#include <cstdint>

#include "plugin/key_index.h"
#include "plugin/secure_memory.h"

namespace keldra {

constexpr uint32_t INVALID_KEY_VERSION = 0xFFFFFFFF;
constexpr uint32_t BUFFER_TOO_SMALL = 100;
constexpr uint32_t SYSTEM_KEY_ID = 1;
constexpr uint32_t MAX_KEY_LENGTH = 32;

// One key. Only the first `length` bytes of `key` mean anything. An entry
// whose id is 0 counts as absent.
struct keyentry {
  uint32_t id;
  unsigned char key[MAX_KEY_LENGTH];
  uint32_t length;
};

// An ordered map from key id to keyentry, kept as a sorted array of entries
// with a parallel array of their ids. A lookup searches the ids through a
// KeyIndex, or the id array itself when memory for the index ran out.
//
// A load in ascending id order appends. A load out of order also appends and
// leaves the ordering to settle(), which the loader calls once its line loop
// ends; settling keeps, for each id, the entry inserted last, and indexes the
// ids. Lookups and count() need a settled store.
class KeyStore {
public:
  // Stores a copy of the first `length` key bytes under entry.id, replacing a
  // whole entry already held under that id. False when memory ran out; the
  // store is unchanged then.
  bool insert_or_replace(const keyentry &entry);

  // Makes room for `count` entries in all, when memory allows; only a hint.
  void reserve(size_t count);

  // Restores the order after out-of-order inserts and indexes the ids. False
  // when memory for the order ran out; the store is then emptied, since a
  // store out of order cannot be searched. The index is an aid only: without
  // memory for it, lookups search the ids directly.
  bool settle();

  size_t count() const { return entries_.size(); }
  const keyentry *find(uint32_t id) const;
  // Present: held, and the entry's id is not 0.
  bool is_present(uint32_t id) const;

  // Removes every entry and gives its memory back, wiped. Usable afterwards.
  void clear();

private:
  static constexpr size_t NOT_FOUND = KeyIndex::NOT_FOUND;
  size_t index_of(uint32_t id) const;
  bool restore_order();

  SecureVector<keyentry> entries_;
  SecureVector<uint32_t> ids_; // ids_[i] == entries_[i].id
  KeyIndex index_;             // of ids_, or empty once an insert appends
  bool settled_ = true;
};

// The process-wide store that the host's key queries read.
extern KeyStore keys;

// Lookups are inline: they are what the host's key queries cost.

inline size_t KeyStore::index_of(uint32_t id) const {
  if (!index_.empty())
    return index_.position_of(id);
  // A binary search whose steps are selects, not branches: the host's ids
  // come in no order a branch predictor could learn.
  size_t n = ids_.size();
  if (n == 0)
    return NOT_FOUND;
  const uint32_t *base = ids_.data();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half - 1] < id ? base + half : base;
    n -= half;
  }
  return *base == id ? static_cast<size_t>(base - ids_.data()) : NOT_FOUND;
}

inline const keyentry *KeyStore::find(uint32_t id) const {
  const size_t i = index_of(id);
  return i == NOT_FOUND ? nullptr : &entries_[i];
}

inline bool KeyStore::is_present(uint32_t id) const {
  // ids_ holds each entry's id, so the test needs no look at the entry.
  const size_t i = index_of(id);
  return i != NOT_FOUND && ids_[i] != 0;
}

} // namespace keldra

#endif // KELDRA_PLUGIN_KEY_STORE_H
