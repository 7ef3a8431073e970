// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A removed key's id is never given to another key: data may still be
// encrypted under the old one, and would meet the wrong key. remove leaves
// a comment line where the key stood, which the plugin skips as it skips
// the keys' metadata lines,
//   # keldra-keys: key 19 retired 2026-12-21T12:00:00Z by root
// and add takes no id that such a line retires.
#ifndef KELDRA_TOOLS_KEY_RETIREMENT_H
#define KELDRA_TOOLS_KEY_RETIREMENT_H

#include <cstdint>
#include <set>
#include <string_view>

#include "keyfile/secret_string.h"

namespace keldra_keys {

// The text without every line that gives key `id`, nor the comment line
// just before each that is its own; a retiring line stands in each place,
// so that no other key's comment comes to stand before a key it is not of.
keyfile::SecretString retire_key(std::string_view text, uint32_t id);

// The ids that the text's retiring lines retire.
std::set<uint32_t> retired_ids(std::string_view text);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_RETIREMENT_H
