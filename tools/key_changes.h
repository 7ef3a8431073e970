// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a change of a key file does to the data encrypted under its keys:
// the ids added, removed, whose key bytes changed and whose length changed.
// Data written under a removed or changed key cannot be read again.
#ifndef KELDRA_TOOLS_KEY_CHANGES_H
#define KELDRA_TOOLS_KEY_CHANGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/key_store.h"

namespace keldra_keys {

struct KeyChange {
  uint32_t id;
  uint32_t old_bits, new_bits; // 0 where there is no key
};

struct KeyChanges {
  std::vector<KeyChange> added, removed, changed, resized;
  bool none() const {
    return added.empty() && removed.empty() && changed.empty() &&
           resized.empty();
  }
  // A key removed or altered: data under it becomes unreadable.
  bool loses_data() const {
    return !removed.empty() || !changed.empty() || !resized.empty();
  }
};

// Compares two stores by id; key bytes are compared, never shown.
KeyChanges compare_keys(const keldra::KeyStore &before,
                        const keldra::KeyStore &after);

// One line a change, for people: "removed key 3 (256 bits)".
std::vector<std::string> describe(const KeyChanges &changes);

// Says what a change would make unreadable (warnings) and what else it
// does (notes, said plainly), and asks for a yes: true with `yes` given, or
// when a person at the terminal answers yes. Without a terminal and
// without `yes`, says how to go on and is false.
bool agreed_to(const std::vector<std::string> &warnings, bool yes,
               const std::vector<std::string> &notes = {});

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_CHANGES_H
