// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Pages of their own for key bytes, apart from the heap: mapped fresh
// (anonymous and private), left out of core dumps and locked into memory as
// each page comes in, where the limit allows, from the moment they are
// mapped, and wiped and unmapped when they go. A heap block would share its pages with whatever
// the host keeps beside it, so that nothing could be left out of a dump or
// kept off swap for the keys alone.
#ifndef KELDRA_CORE_KEY_PAGES_H
#define KELDRA_CORE_KEY_PAGES_H

#include <cstddef>
#include <cstdint>

namespace keldra {

class KeyPages {
public:
  KeyPages() = default;
  ~KeyPages() { release(); }
  KeyPages(KeyPages &&other) noexcept { take(other); }
  KeyPages &operator=(KeyPages &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  KeyPages(const KeyPages &) = delete;
  KeyPages &operator=(const KeyPages &) = delete;

  // Maps zeroed pages for at least `bytes` (not 0), in place of any held
  // before. False when the kernel gives none; nothing is held then.
  bool map(size_t bytes);
  // Brings the pages from byte `from` to byte `to` in at once, where the
  // kernel can: a fault for each page, as it is first written, costs more.
  void populate(size_t from, size_t to);
  // Locks the pages into memory, if map() could not: the limit may allow
  // pages shrunk since. False when the limit or the kernel refuses; the
  // pages are kept, unlocked, and lock_error() says why.
  bool lock();
  // Gives back the whole pages past the first `bytes`, which were never
  // written: what a load made room for and did not use.
  void shrink(size_t bytes);
  // Wipes the first `written` bytes, all of them unless told, and unmaps the
  // pages. Pages never written are not touched, so they cost nothing here.
  void release(size_t written = SIZE_MAX);

  unsigned char *data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Whether the pages are left out of core dumps, and locked; errno of the
  // call that refused each (0 when it did not).
  bool dump_excluded() const { return dump_error_ == 0 && data_ != nullptr; }
  bool locked() const { return locked_; }
  int dump_error() const { return dump_error_; }
  int lock_error() const { return lock_error_; }

  // The size of a page, which every mapping is a multiple of.
  static size_t page_size();

private:
  void take(KeyPages &other) noexcept;

  unsigned char *data_ = nullptr;
  size_t size_ = 0;
  bool locked_ = false;
  int dump_error_ = 0;
  int lock_error_ = 0;
};

} // namespace keldra

#endif // KELDRA_CORE_KEY_PAGES_H
