// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// One key as the key store holds it and the line parser decodes it.
#ifndef KELDRA_CORE_KEY_ENTRY_H
#define KELDRA_CORE_KEY_ENTRY_H

#include <cstdint>

namespace keldra {

constexpr uint32_t SYSTEM_KEY_ID = 1;
constexpr uint32_t MAX_KEY_LENGTH = 32;

// Only the first `length` bytes of `key` mean anything (16, 24 or 32 in every
// entry the loader stores). An entry whose id is 0 counts as absent.
//
// Packed, 37 bytes: the key store holds one for each key, and padding to 40
// would be three bytes a key of nothing, which with 16-byte keys takes the
// store past twice the bytes it holds. The id is read by value, never
// through a pointer of its own type, which could not hold its alignment.
struct __attribute__((packed)) keyentry {
  uint32_t id;
  unsigned char key[MAX_KEY_LENGTH];
  uint8_t length;
};
static_assert(sizeof(keyentry) == 37, "a key's record is its bytes alone");

} // namespace keldra

#endif // KELDRA_CORE_KEY_ENTRY_H
