// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Text that holds a secret (key file text, a key, a file key): every block it
// has ever used is wiped before it goes back, when it grows, shrinks, moves
// or dies.
#ifndef KELDRA_CORE_SECRET_STRING_H
#define KELDRA_CORE_SECRET_STRING_H

#include <string>
#include <string_view>

#include "core/secure_memory.h"

namespace keldra {

// A string whose heap blocks come from the wiping allocator, so that no
// growth leaves a copy of its bytes behind.
using SecureString =
    std::basic_string<char, std::char_traits<char>,
                      WipingAllocator<char>>;

// A SecureString that also wipes the bytes a short string keeps inside the
// object itself: in its destructor, and in the source of every move. A short
// string that grew onto the heap leaves part of its old bytes in the object,
// where no member of the string reaches them: the destructor wipes the
// object's bytes once the string is gone.
class SecretString {
public:
  SecretString() : value_() {}
  explicit SecretString(std::string_view value) : value_(value) {}
  ~SecretString() {
    wipe_all(value_);
    value_.~SecureString();
    wipe(&value_, sizeof value_);
  }

  SecretString(SecretString &&other) noexcept
      : value_(std::move(other.value_)) {
    wipe_all(other.value_);
  }
  SecretString &operator=(SecretString &&other) noexcept {
    if (this != &other) {
      wipe_all(value_);
      value_ = std::move(other.value_);
      wipe_all(other.value_);
    }
    return *this;
  }
  SecretString(const SecretString &) = delete;
  SecretString &operator=(const SecretString &) = delete;

  SecureString &value() { return value_; }
  const SecureString &value() const { return value_; }
  std::string_view view() const { return value_; }

private:
  // The whole buffer, not only its size: a string that shrank keeps bytes
  // behind its end.
  static void wipe_all(SecureString &s) {
    wipe(&s[0], s.capacity());
    s.clear();
  }

  // In a union, so that its bytes can be wiped once it is destroyed.
  union {
    SecureString value_;
  };
};

} // namespace keldra

#endif // KELDRA_CORE_SECRET_STRING_H
