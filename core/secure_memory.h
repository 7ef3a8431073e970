// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Memory that has held key material: wiped before it is released or goes out
// of scope, on every path, failures included.
#ifndef KELDRA_CORE_SECURE_MEMORY_H
#define KELDRA_CORE_SECURE_MEMORY_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string.h>
#include <utility>
#include <vector>

namespace keldra {

// Overwrites n bytes with zeros in a way the compiler may not drop as a dead
// store, unlike a memset right before free or the end of a scope.
inline void wipe(void *p, size_t n) {
  if (p != nullptr && n != 0)
    explicit_bzero(p, n);
}

// Wipes a buffer of its owner's when the scope ends.
class ScopedWipe {
public:
  ScopedWipe(void *p, size_t n) : p_(p), n_(n) {}
  ~ScopedWipe() { wipe(p_, n_); }
  ScopedWipe(const ScopedWipe &) = delete;
  ScopedWipe &operator=(const ScopedWipe &) = delete;

private:
  void *p_;
  size_t n_;
};

// One block from malloc and its size; the block is wiped and freed when the
// owner goes. Empty (null) stands for "no block", as after a failed read.
class HeapBlock {
public:
  HeapBlock() = default;
  explicit HeapBlock(size_t size)
      : data_(static_cast<char *>(malloc(size))), size_(data_ ? size : 0) {}
  ~HeapBlock() { reset(); }

  HeapBlock(HeapBlock &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  HeapBlock &operator=(HeapBlock &&other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  HeapBlock(const HeapBlock &) = delete;
  HeapBlock &operator=(const HeapBlock &) = delete;

  char *data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

  void reset() {
    wipe(data_, size_);
    release_unwiped();
  }

  // Frees the block as it is, for one that never held a secret (the
  // ciphertext of a container).
  void release_unwiped() {
    free(data_);
    data_ = nullptr;
    size_ = 0;
  }

private:
  char *data_ = nullptr;
  size_t size_ = 0;
};

// A standard allocator that wipes every block it gives back, so that a
// container of keys leaves no key behind when it grows, shrinks or dies.
template <typename T> struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U> WipingAllocator(const WipingAllocator<U> &) noexcept {}

  T *allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T))
      throw std::bad_alloc();
    void *p = malloc(n * sizeof(T));
    if (p == nullptr)
      throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    free(p);
  }
  template <typename U> bool operator==(const WipingAllocator<U> &) const {
    return true;
  }
  template <typename U> bool operator!=(const WipingAllocator<U> &) const {
    return false;
  }
};

// Every container of the plugin's: its memory comes from malloc called by the
// plugin itself and goes back wiped.
template <typename T> using SecureVector = std::vector<T, WipingAllocator<T>>;

} // namespace keldra

#endif // KELDRA_CORE_SECURE_MEMORY_H
