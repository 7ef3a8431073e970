// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_pages.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "core/secure_memory.h"

namespace keldra {

namespace {

size_t whole_pages(size_t bytes) {
  const size_t page = KeyPages::page_size();
  return (bytes + page - 1) / page * page;
}

} // namespace

size_t KeyPages::page_size() {
  static const size_t size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return size;
}

bool KeyPages::map(size_t bytes) {
  release();
  if (bytes == 0 || bytes > SIZE_MAX - page_size())
    return false;
  const size_t size = whole_pages(bytes);
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return false;
  data_ = static_cast<unsigned char *>(p);
  size_ = size;
  // Before a byte is written: a dump taken at any moment leaves them out,
  // and no page that comes in can be swapped out. Locked as they come in,
  // the pages never written cost nothing.
  dump_error_ = madvise(p, size, MADV_DONTDUMP) == 0 ? 0 : errno;
  locked_ = mlock2(p, size, MLOCK_ONFAULT) == 0;
  lock_error_ = locked_ ? 0 : errno;
  return true;
}

void KeyPages::populate(size_t from, size_t to) {
#ifdef MADV_POPULATE_WRITE
  // Whole pages: from the one `from` is in.
  const size_t start = from / page_size() * page_size();
  const size_t end = whole_pages(to < size_ ? to : size_);
  if (data_ != nullptr && end > start)
    madvise(data_ + start, end - start,
            MADV_POPULATE_WRITE); // a hint: without it, the writes fault
#else
  (void)from;
  (void)to;
#endif
}

bool KeyPages::lock() {
  if (data_ == nullptr)
    return false;
  if (!locked_) {
    locked_ = mlock(data_, size_) == 0;
    lock_error_ = locked_ ? 0 : errno;
  }
  return locked_;
}

void KeyPages::shrink(size_t bytes) {
  const size_t keep = whole_pages(bytes);
  if (data_ == nullptr || keep == 0 || keep >= size_)
    return;
  if (munmap(data_ + keep, size_ - keep) == 0)
    size_ = keep;
}

void KeyPages::release(size_t written) {
  if (data_ == nullptr)
    return;
  wipe(data_, written < size_ ? written : size_);
  // Unmapping unlocks too.
  munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  locked_ = false;
  dump_error_ = 0;
  lock_error_ = 0;
}

void KeyPages::take(KeyPages &other) noexcept {
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  locked_ = std::exchange(other.locked_, false);
  dump_error_ = std::exchange(other.dump_error_, 0);
  lock_error_ = std::exchange(other.lock_error_, 0);
}

} // namespace keldra
