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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/key_lines.h"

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

// The metadata of a text's keys, by id.
class MetadataIndex {
public:
  // The metadata of key `id`, or null where its winning line has none.
  const KeyMetadata *find(uint32_t id) const;
  // Kept in the order of their lines; sorted by id, the last line of an
  // id winning, by done().
  void add(uint32_t id, KeyMetadata metadata);
  void done();

private:
  std::vector<std::pair<uint32_t, KeyMetadata>> entries_;
};

// For each id whose winning key line has one, the metadata just before it,
// from the text's key lines as key_lines() found them; for a text the
// plugin's parser accepted. Only the comment lines that begin as the tool
// writes them are read into strings. `ids_repeat` where some id is on more
// than one line: a later line without a comment then hides an earlier
// line's.
MetadataIndex key_metadata(std::string_view text,
                           const std::vector<KeyLine> &lines, bool ids_repeat);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_METADATA_H
