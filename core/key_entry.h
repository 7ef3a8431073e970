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
struct keyentry {
  uint32_t id;
  unsigned char key[MAX_KEY_LENGTH];
  uint32_t length;
};

} // namespace keldra

#endif // KELDRA_CORE_KEY_ENTRY_H
