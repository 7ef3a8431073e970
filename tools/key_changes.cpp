// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_changes.h"

#include <cstdio>
#include <cstring>

#include "tools/terminal_prompt.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

// Sorts the differences between two key stores into four lists, turns those lists into lines for
// people and asks whether to go on. The first pass looks each old entry up in the new store and
// puts it in at most one list; the second adds the ids that only the new store has. Lengths are
// held in bytes and reported in bits.
KeyChanges compare_keys(const keldra::KeyStore &before,
                        const keldra::KeyStore &after) {
  KeyChanges changes;
  for (const keldra::keyentry &old : before) {
    const keldra::keyentry *now = after.find(old.id);
    // The length is tested before the bytes, so memcmp reads only what both keys have. A key grown
    // from 16 to 32 bytes is listed as resized, 128 to 256 bits, and its bytes are never compared.
    if (now == nullptr)
      changes.removed.push_back({old.id, old.length * 8, 0});
    else if (now->length != old.length)
      changes.resized.push_back({old.id, old.length * 8, now->length * 8});
    else if (memcmp(now->key, old.key, old.length) != 0)
      changes.changed.push_back({old.id, old.length * 8, now->length * 8});
  }
  for (const keldra::keyentry &now : after)
    if (before.find(now.id) == nullptr)
      changes.added.push_back({now.id, 0, now.length * 8});
  return changes;
}

std::vector<std::string> describe(const KeyChanges &changes) {
  std::vector<std::string> lines;
  auto bits = [](uint32_t b) { return std::to_string(b) + " bits"; };
  for (const KeyChange &c : changes.added)
    lines.push_back("added key " + std::to_string(c.id) + " (" +
                    bits(c.new_bits) + ")");
  for (const KeyChange &c : changes.removed)
    lines.push_back("removed key " + std::to_string(c.id) + " (" +
                    bits(c.old_bits) + ")");
  for (const KeyChange &c : changes.changed)
    lines.push_back("changed key " + std::to_string(c.id) +
                    " (its bytes differ)");
  for (const KeyChange &c : changes.resized)
    lines.push_back("changed key " + std::to_string(c.id) + " (" +
                    bits(c.old_bits) + " to " + bits(c.new_bits) + ")");
  return lines;
}

bool agreed_to(const std::vector<std::string> &warnings, bool yes,
               const std::vector<std::string> &notes) {
  for (const std::string &w : warnings)
    say_warning(w);
  for (const std::string &n : notes)
    say(n);
  // Tested after the warnings and notes, so these are said even when the yes was given beforehand.
  if (yes)
    return true;
  if (can_prompt()) {
    if (ask_yes("Go on?"))
      return true;
    say("nothing was changed");
    return false;
  }
  say("nothing was changed; to go on without a terminal, give --yes");
  return false;
}

} // namespace keldra_keys
