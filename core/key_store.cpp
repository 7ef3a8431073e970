// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_store.h"

#include <algorithm>

#include "core/id_sort.h"
#include "core/run_shape.h"
#include "core/secure_memory.h"

namespace keldra {

namespace {

constexpr size_t ENTRY = sizeof(keyentry);
// A run may have one gap for each 32 keys (and one more), each an absent
// entry: a byte and a quarter a key at most.
constexpr size_t MOST_GAPS_PER_KEY = 32;
// Pages of the room brought in at a time: 64 KiB, and 16 KiB past what
// the load expected.
constexpr size_t ENTRIES_BROUGHT_IN = 65536 / ENTRY;
constexpr size_t ENTRIES_PAST_EXPECTED = 16384 / ENTRY;

// Of (id, position) pairs ordered by id, the j-th is the one that wins its
// id: the last appended of it.
inline bool wins(const uint64_t *pairs, size_t n, size_t j) {
  return j + 1 == n || (pairs[j + 1] >> 32) != (pairs[j] >> 32);
}

// The winners of ordered pairs, and the shape they make, from the ordered
// ids alone: how many, the first and last id, and the bits of every id's
// distance from the first.
struct Winners {
  size_t kept = 0;
  uint32_t first = 0, last = 0, distances = 0;
};
Winners winners_of(const uint64_t *pairs, size_t n) {
  Winners w;
  for (size_t j = 0; j < n; ++j) {
    if (!wins(pairs, n, j))
      continue;
    const auto id = static_cast<uint32_t>(pairs[j] >> 32);
    w.first = w.kept++ == 0 ? id : w.first;
    w.distances |= id - w.first;
    w.last = id;
  }
  return w;
}

} // namespace

bool KeyStore::grow_capacity() {
  if (staged_capacity_ == staged_room_) {
    const size_t least = KeyPages::page_size() / ENTRY;
    if (!make_room(staged_room_ > least / 2 ? 2 * staged_room_ : least))
      return false;
  }
  // The next pages of the room, brought in together, never past what the
  // load expects while it expects more.
  size_t step = ENTRIES_BROUGHT_IN;
  if (staged_expected_ > staged_capacity_)
    step = std::min(step, staged_expected_ - staged_capacity_);
  else if (staged_expected_ != 0)
    step = ENTRIES_PAST_EXPECTED;
  const size_t more = staged_room_ - staged_capacity_;
  const size_t from = staged_capacity_;
  staged_capacity_ += std::min(more, step);
  staged_pages_.populate(from * ENTRY, staged_capacity_ * ENTRY);
  return true;
}

void KeyStore::expect(size_t count) {
  staged_expected_ =
      count < SIZE_MAX - staged_count_ ? staged_count_ + count : SIZE_MAX;
  const size_t upto = std::min(staged_expected_, staged_room_);
  if (upto > staged_capacity_) {
    staged_pages_.populate(staged_capacity_ * ENTRY, upto * ENTRY);
    staged_capacity_ = upto;
  }
}

bool KeyStore::append_growing(const keyentry &entry) {
  if (!grow_capacity())
    return false;
  // A load's first entry comes here, as no room is in before it: the
  // distances of the ids are counted from it on.
  if (staged_count_ == 0) {
    staged_ascending_ = entry.id != 0;
    staged_last_ = entry.id;
    staged_steps_ = 0;
  } else {
    note_id(entry.id);
  }
  copy_key(staged()[staged_count_++], entry);
  return true;
}

namespace {

// The shape of `ids` ids in ascending order from `first` to `last`, where
// `distances` has the bits of each one's distance from the one before (or
// from the first).
RunShape ordered_shape(size_t ids, uint32_t first, uint32_t last,
                       uint32_t distances) {
  RunShape shape;
  shape.ids = ids;
  shape.first = first;
  shape.last = last;
  shape.ascending = true;
  shape.step_shift =
      distances == 0 ? 0 : static_cast<unsigned int>(__builtin_ctz(distances));
  shape.places = (uint64_t{last - first} >> shape.step_shift) + 1;
  // Ascending ids, each a step or more above the one before, fill as many
  // places as there are of them only when each is at its own.
  shape.in_place = shape.places == ids;
  return shape;
}

} // namespace

RunShape KeyStore::ascending_shape() const {
  return ordered_shape(staged_count_, staged()[0].id, staged_last_,
                       staged_steps_);
}

void KeyStore::reserve(size_t count) {
  if (count > staged_room_ - staged_count_)
    make_room(staged_count_ + count);
  // Without the room the entries still go in one by one; growth may fail
  // there, and is reported there.
}

bool KeyStore::make_room(size_t room) {
  // Less room than the entries appended (a count that wrapped) is none.
  if (room < staged_count_ || room > SIZE_MAX / ENTRY)
    return false;
  KeyPages larger;
  if (!larger.map(room * ENTRY))
    return false;
  if (staged_count_ > 0)
    memcpy(larger.data(), staged_pages_.data(), staged_count_ * ENTRY);
  staged_pages_.release(staged_count_ * ENTRY);
  staged_pages_ = std::move(larger);
  staged_room_ = staged_pages_.size() / ENTRY;
  staged_capacity_ = staged_count_; // the pages past them come in later
  return true;
}

bool KeyStore::finish() {
  if (staged_count_ == 0) {
    drop_appended();
    return true;
  }
  RunShape shape;
  if (!merge_appended(shape) || !index_.build(entries(), stored_, shape)) {
    clear();
    return false;
  }
  return true;
}

bool KeyStore::merge_appended(RunShape &shape) {
  const keyentry *held = entries();
  keyentry *appended = staged();
  const size_t added = staged_count_;
  KeyPages merged;
  size_t kept = 0;

  shape = stored_ == 0 && staged_ascending_ ? ascending_shape() : RunShape{};
  if (shape.ascending) {
    // The usual load: the appended entries are the store, in the room made
    // for them.
    kept = added;
  } else {
    // Ordering (id, position) pairs by id puts the entries of one id next
    // to each other in the order they were appended, after the one held, so
    // the last of each run is the one that wins. Absent entries, of id 0,
    // the gaps of a run among them, are left out.
    const size_t total = stored_ + added;
    HeapBlock order(2 * total * sizeof(uint64_t));
    if (!order)
      return false;
    uint64_t *pairs = reinterpret_cast<uint64_t *>(order.data());
    size_t n = 0;
    for (size_t j = 0; j < total; ++j) {
      const uint32_t id = j < stored_ ? held[j].id : appended[j - stored_].id;
      if (id != 0)
        pairs[n++] = (uint64_t{id} << 32) | j;
    }
    stable_sort_by_id(pairs, pairs + n, n);
    const Winners w = winners_of(pairs, n);
    kept = w.kept;
    if (kept == 0) { // nothing but absent entries
      clear();
      return true;
    }
    if (stored_ == 0) {
      // Ordered where they are, in the room they were appended to: no more
      // pages than the load has already brought in.
      order_in_place(appended, added, pairs, n, kept);
    } else {
      if (!merged.map(kept * ENTRY))
        return false;
      auto *out = reinterpret_cast<keyentry *>(merged.data());
      for (size_t j = 0; j < n; ++j) {
        if (!wins(pairs, n, j))
          continue;
        const size_t from = pairs[j] & 0xFFFFFFFFu;
        *out++ = from < stored_ ? held[from] : appended[from - stored_];
      }
    }
    shape = ordered_shape(kept, w.first, w.last, w.distances);
  }
  if (!merged) {
    merged = std::move(staged_pages_);
    staged_count_ = staged_capacity_ = staged_room_ = 0;
  }
  size_t stored = kept;
  if (!fill_gaps(merged, kept, shape, stored)) {
    merged.release(kept * ENTRY);
    return false;
  }
  merged.shrink(stored * ENTRY);
  index_.reset();
  pages_.release(stored_ * ENTRY);
  pages_ = std::move(merged);
  stored_ = stored;
  count_ = kept;
  drop_appended();
  pages_.lock();
  return true;
}

void KeyStore::order_in_place(keyentry *entries, size_t count, uint64_t *pairs,
                              size_t ordered, size_t kept) {
  // Where each place's entry comes from: place k gets the k-th entry that
  // wins. Behind the pairs, in the sort's scratch: those sources, then a
  // byte for each entry, set where it is one.
  constexpr uint32_t DONE = 0xFFFFFFFFu;
  auto *source = reinterpret_cast<uint32_t *>(pairs + ordered);
  auto *is_source = reinterpret_cast<unsigned char *>(source + kept);
  memset(is_source, 0, count);
  for (size_t j = 0, k = 0; j < ordered; ++j) {
    const bool wins =
        j + 1 == ordered || (pairs[j + 1] >> 32) != (pairs[j] >> 32);
    if (wins) {
      source[k++] = static_cast<uint32_t>(pairs[j]);
      is_source[static_cast<uint32_t>(pairs[j])] = 1;
    }
  }
  // Each step copies one entry straight from its source to its place, at a
  // place far from the last: the sources a few steps on are known, and
  // their entries are asked for ahead.
  constexpr int AHEAD = 8;
  auto ask_for = [&](size_t k) {
    __builtin_prefetch(&entries[k]);
    __builtin_prefetch(reinterpret_cast<const char *>(&entries[k + 1]) - 1);
  };
  // Fills place k from its source, the source's place from its own, and so
  // on, until a source is behind the winners.
  auto follow = [&](size_t k) {
    size_t ahead = k;
    for (int step = 0; step < AHEAD && ahead < kept && source[ahead] != DONE;
         ++step)
      ask_for(ahead = source[ahead]);
    for (;;) {
      if (ahead < kept && source[ahead] != DONE)
        ask_for(ahead = source[ahead]);
      const size_t from = source[k];
      source[k] = DONE;
      entries[k] = entries[from];
      if (from >= kept)
        return;
      k = from; // its entry has moved on: its place is the next to fill
    }
  };
  // Chains first, each from a place whose entry goes nowhere (a key a later
  // line replaced, an absent entry). What is left are cycles.
  for (size_t k = 0; k < kept; ++k)
    if (is_source[k] == 0)
      follow(k);
  memset(is_source, 0, count);
  close_cycles(entries, source, is_source, kept);
  // Behind the winners: the keys they replaced, and old copies of winners.
  wipe(entries + kept, (count - kept) * ENTRY);
}

void KeyStore::close_cycles(keyentry *entries, uint32_t *source,
                            unsigned char *holder, size_t kept) {
  // A cycle closed from one place is a chain of reads, each at the place the
  // one before it read: as slow as the memory's latency, place by place.
  // So several chains go at once, in turns, each from a place whose entry
  // is first held aside (holder[place] names the copy, 1 + its index), and
  // each ends where its source is such a place, with that copy; chains
  // from places of one cycle split it between them. A place is filled once,
  // right after its entry is read: by the one chain whose source it is.
  constexpr uint32_t DONE = 0xFFFFFFFFu;
  constexpr size_t CHAINS = 8;
  constexpr size_t NONE = ~size_t{0};
  keyentry carried[CHAINS];
  ScopedWipe wipe_carried(carried, sizeof carried);
  size_t at[CHAINS];     // the place each chain fills next, or NONE
  size_t next_start = 0; // no place below it is left to start from
  auto is_next_of_a_chain = [&](size_t place) {
    for (size_t c = 0; c < CHAINS; ++c)
      if (at[c] == place)
        return true;
    return false;
  };
  // Chain c starts from the next place neither filled nor next to be, with
  // the entry of that place held aside in copy `held`.
  auto start = [&](size_t c, size_t held) {
    at[c] = NONE;
    for (; next_start < kept; ++next_start) {
      const size_t place = next_start;
      if (source[place] == DONE || is_next_of_a_chain(place))
        continue;
      if (source[place] == place) { // in its place already
        source[place] = DONE;
        continue;
      }
      carried[held] = entries[place];
      holder[place] = static_cast<unsigned char>(1 + held);
      at[c] = place;
      ++next_start;
      return;
    }
  };
  for (size_t c = 0; c < CHAINS; ++c)
    at[c] = NONE;
  for (size_t c = 0; c < CHAINS; ++c)
    start(c, c);
  for (bool going = true; going;) {
    going = false;
    for (size_t c = 0; c < CHAINS; ++c) {
      const size_t k = at[c];
      if (k == NONE)
        continue;
      going = true;
      const size_t from = source[k];
      source[k] = DONE;
      if (holder[from] == 0) {
        entries[k] = entries[from];
        at[c] = from;
        continue;
      }
      // The chain ends with the copy held aside from its source; that copy
      // is free again, for the next chain to start.
      const size_t held = holder[from] - 1u;
      holder[from] = 0;
      entries[k] = carried[held];
      start(c, held);
    }
  }
}

bool KeyStore::fill_gaps(KeyPages &pages, size_t count, RunShape &shape,
                         size_t &stored) {
  const uint64_t gaps = shape.places - count;
  // An absent entry is an entry's bytes; an array of positions would be
  // four bytes a place. A few gaps are the cheaper.
  if (gaps == 0 || gaps > count / MOST_GAPS_PER_KEY + 1)
    return true;
  const size_t places = static_cast<size_t>(shape.places);
  auto place_of = [&](const keyentry &e) {
    return static_cast<size_t>((e.id - shape.first) >> shape.step_shift);
  };
  if (pages.size() < places * ENTRY) {
    KeyPages wider;
    if (!wider.map(places * ENTRY))
      return false;
    auto *from = reinterpret_cast<const keyentry *>(pages.data());
    auto *to = reinterpret_cast<keyentry *>(wider.data());
    for (size_t e = 0; e < count; ++e)
      to[place_of(from[e])] = from[e]; // the gaps are the new pages' zeros
    pages.release(count * ENTRY);
    pages = std::move(wider);
  } else {
    // From the last entry down, each moves up to its place, and the places
    // it passes are gaps: whatever an entry that moved on left in them goes.
    auto *e = reinterpret_cast<keyentry *>(pages.data());
    size_t above = places;
    for (size_t j = count; j-- > 0;) {
      const size_t place = place_of(e[j]);
      for (size_t gap = place + 1; gap < above; ++gap)
        wipe(&e[gap], ENTRY);
      if (place != j)
        e[place] = e[j];
      above = place;
    }
  }
  stored = places;
  shape.in_place = true;
  return true;
}

void KeyStore::drop_appended() {
  staged_pages_.release(staged_count_ * ENTRY);
  staged_count_ = 0;
  staged_capacity_ = 0;
  staged_room_ = 0;
  staged_expected_ = 0;
}

void KeyStore::clear() {
  index_.reset();
  pages_.release(stored_ * ENTRY);
  stored_ = 0;
  count_ = 0;
  drop_appended();
}

} // namespace keldra
