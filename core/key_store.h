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
// positions into that array. Where the ids are a run but for a few gaps
// (keys removed from a file of ids 1 to n), each gap holds an absent entry,
// of id 0, so that the array is a run and its index nothing at all; the
// gaps are no key to find() and to the iterators. What a load appends waits
// in key pages of its own, sized ahead from the text (reserve), which
// finish() hands on or wipes and gives back.
//
// Thread safety: the loader writes the store on the host's initialising
// thread; between initialisation and deinitialisation it is read-only, and
// any number of threads may call the const members at once. No lock guards it.
#ifndef KELDRA_CORE_KEY_STORE_H
#define KELDRA_CORE_KEY_STORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/key_entry.h"
#include "core/key_index.h"
#include "core/key_pages.h"
#include "core/run_shape.h"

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

  // The same for many entries, for a loader that decodes each key straight
  // into the store: the room brought in for the entries that come next,
  // zeroed, from room() up to room_end() (room() is null when memory ran
  // out), and then append_written(n) to add the first n entries written
  // there, in order. Until then the room is no entry; what a loader leaves
  // there unappended it wipes. The room ends where the pages brought in
  // end: room() again, once all of it is appended, brings in more.
  keyentry *room();
  keyentry *room_end() const { return staged() + staged_capacity_; }
  void append_written(size_t count);

  // Makes room ahead for `count` more entries of the load in progress, when
  // memory allows; only a hint. Room never used costs no memory.
  void reserve(size_t count);
  // The load in progress expects about `count` more entries, a closer
  // guess than reserve()'s (the loader's, from the lines it has read): the
  // pages are brought in up to there and no further, so that no page comes
  // in only to be given back unwritten. Only a hint too: entries past it
  // still go in, a few pages at a time.
  void expect(size_t count);

  // Ends a load: the entries appended are ordered by id, the last appended
  // of each id replaces any other, and the ids are indexed. Entries that
  // came in ascending order are not sorted again. False when memory ran out;
  // the store is then emptied, since it could not be searched.
  bool finish();

  // The keys held.
  size_t count() const { return count_; }
  // The index finds an entry at the place of the id; that its id is the
  // one asked for is the presence test (the gaps of a run hold id 0) and a
  // check of the index besides.
  const keyentry *find(uint32_t id) const {
    const keyentry *entry = index_.find(id);
    return entry != nullptr && entry->id == id ? entry : nullptr;
  }
  // Present: held, and the entry's id is not 0.
  bool is_present(uint32_t id) const { return find(id) != nullptr; }
  // find() for a store whose index is a run, and whether it is one: see
  // KeyIndex::find_in_run.
  bool is_run() const { return index_.is_run(); }
  const keyentry *find_in_run(uint32_t id) const {
    const keyentry *entry = index_.find_in_run(id);
    return entry != nullptr && entry->id == id ? entry : nullptr;
  }
  // find() for a store whose index is not a run (see
  // KeyIndex::find_beyond_run): its table's and its array's lookups find
  // only entries of the id asked.
  const keyentry *find_beyond_run(uint32_t id) const {
    return index_.find_beyond_run(id);
  }
  // The places of the index a lookup of `id` reads (for tests).
  size_t probes_for(uint32_t id) const { return index_.probes_for(id); }
  KeyIndex::Form index_form() const { return index_.form(); }

  // The entries found by find(), in ascending id order; the gaps of a run
  // are passed over.
  class const_iterator {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = keyentry;
    using difference_type = std::ptrdiff_t;
    using pointer = const keyentry *;
    using reference = const keyentry &;

    const_iterator(const keyentry *at, const keyentry *end)
        : at_(at), end_(end) {}
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    const_iterator &operator++() {
      do
        ++at_;
      while (at_ != end_ && at_->id == 0);
      return *this;
    }
    // A run's first and last entries are keys: never past the first.
    const_iterator &operator--() {
      do
        --at_;
      while (at_->id == 0);
      return *this;
    }
    const_iterator operator-(difference_type n) const {
      const_iterator back = *this;
      for (; n > 0; --n)
        --back;
      return back;
    }
    bool operator==(const const_iterator &other) const {
      return at_ == other.at_;
    }
    bool operator!=(const const_iterator &other) const {
      return at_ != other.at_;
    }

  private:
    const keyentry *at_;
    const keyentry *end_;
  };
  const_iterator begin() const { return {entries(), entries() + stored_}; }
  const_iterator end() const {
    return {entries() + stored_, entries() + stored_};
  }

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
  // Brings in the next pages of the room, making more room first when it
  // is used up; false when memory ran out.
  bool grow_capacity();
  bool make_room(size_t room);
  // Orders `count` entries where they are, by `pairs` (id, position) sorted
  // by id, `ordered` of them, the last of each id winning; the `kept`
  // winners end up first, the rest are wiped. The pairs' block holds eight
  // bytes for each entry behind them, for the sources of the places.
  static void order_in_place(keyentry *entries, size_t count, uint64_t *pairs,
                             size_t ordered, size_t kept);
  // The last step of it: the places below `kept` not yet filled are cycles
  // of `source` (each place's source, DONE where filled); `holder` is a
  // byte for each place, zeroed, for the cycles' use.
  static void close_cycles(keyentry *entries, uint32_t *source,
                           unsigned char *holder, size_t kept);
  // The entries held and those appended, in one ordered array of pages of
  // its own; false when memory ran out, with the store as it was.
  // `shape` gets the run_shape() of the entries kept.
  bool merge_appended(RunShape &shape);
  // The gaps of a run but for a few, filled with absent entries, in
  // `pages`, which hold `count` entries of `shape` now (which is brought up
  // to date); false when memory ran out.
  bool fill_gaps(KeyPages &pages, size_t count, RunShape &shape,
                 size_t &stored);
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

  // What the ids appended since the last finish() make of a run, kept as
  // they come in, so that the usual load, ids in ascending order, needs no
  // pass over its entries to learn its shape: whether each id is above the
  // one before (and none is 0), the last, and the bits of every distance
  // from one id to the next.
  void note_id(uint32_t id) {
    staged_ascending_ = staged_ascending_ && id > staged_last_;
    staged_steps_ |= id - staged_last_;
    staged_last_ = id;
  }
  // The run_shape() of the entries appended, when they are ascending.
  RunShape ascending_shape() const;

  // stored_ entries, ordered and indexed: count_ keys, and the gaps of a
  // run.
  KeyPages pages_;
  size_t stored_ = 0;
  size_t count_ = 0;
  // The load in progress: staged_count_ entries appended since the last
  // finish(), room for staged_room_, of which the pages for
  // staged_capacity_ are in.
  KeyPages staged_pages_;
  size_t staged_count_ = 0;
  size_t staged_capacity_ = 0;
  size_t staged_room_ = 0;
  // The entries expect() was told of in all, 0 when it was not called.
  size_t staged_expected_ = 0;
  bool staged_ascending_ = false;
  uint32_t staged_last_ = 0;
  uint32_t staged_steps_ = 0;
  KeyIndex index_;
};

// Appends are inline: one is what each key line of a load costs.
inline keyentry *KeyStore::room() {
  if (staged_count_ == staged_capacity_ && !grow_capacity())
    return nullptr;
  return &staged()[staged_count_];
}

inline void KeyStore::append_written(size_t count) {
  if (count == 0)
    return;
  const keyentry *written = &staged()[staged_count_];
  size_t from = 0;
  if (staged_count_ == 0) {
    staged_ascending_ = written[0].id != 0;
    staged_last_ = written[0].id;
    staged_steps_ = 0;
    from = 1;
  }
  // The shape is noted in locals, which the entries' bytes cannot alias.
  bool ascending = staged_ascending_;
  uint32_t last = staged_last_, steps = staged_steps_;
  for (size_t k = from; k < count; ++k) {
    const uint32_t id = written[k].id;
    ascending = ascending && id > last;
    steps |= id - last;
    last = id;
  }
  staged_ascending_ = ascending;
  staged_last_ = last;
  staged_steps_ = steps;
  staged_count_ += count;
}

inline bool KeyStore::append(const keyentry &entry) {
  if (staged_count_ == staged_capacity_)
    return append_growing(entry);
  note_id(entry.id);
  copy_key(staged()[staged_count_++], entry);
  return true;
}

} // namespace keldra

#endif // KELDRA_CORE_KEY_STORE_H
