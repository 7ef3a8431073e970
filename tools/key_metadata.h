// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a key file remembers of its keys, in comment lines the plugin skips:
// just before a key line that keldra-keys wrote,
//   # keldra-keys: key 7 made 2026-12-21T12:00:00Z by root, label "payments"
// A key line written by hand has none, and needs none.
#ifndef KELDRA_TOOLS_KEY_METADATA_H
#define KELDRA_TOOLS_KEY_METADATA_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace keldra_keys {

struct KeyMetadata {
  std::time_t made = 0; // 0 where unknown
  std::string made_text; // as written, ISO 8601 UTC
  std::string user;
  std::string label;
};

// Whether `label` can stand in a comment line: printable, no line end, no
// quote, at most 200 bytes. False with a message.
bool valid_label(const std::string &label, std::string &error);

// The comment line, newline included, for key `id` made now by the user
// running the tool.
std::string metadata_line(uint32_t id, const std::string &label);

// How the comment line of key `id` starts: "# keldra-keys: key 7 ".
std::string metadata_mark(uint32_t id);

// For each id whose winning key line has one, the metadata just before it;
// for a text the plugin's parser accepted.
std::map<uint32_t, KeyMetadata> key_metadata(std::string_view text);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_METADATA_H
