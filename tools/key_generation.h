// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Making key file texts: id lists, random keys, the lines themselves.
#ifndef KELDRA_TOOLS_KEY_GENERATION_H
#define KELDRA_TOOLS_KEY_GENERATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "keyfile/secret_string.h"

namespace keldra_keys {

// "1-16,20" into its ids, ascending and unique; false with a message for an
// id out of 1 to 4294967295, a backward range or anything else.
bool parse_id_list(const std::string &list, std::vector<uint32_t> &ids,
                   std::string &error);

// `count` bytes from the system's random source, as hex.
bool random_hex(size_t count, keyfile::SecretString &hex);

// A line "id;hex" for a new random key of `bits` bits, newline included.
bool key_line(uint32_t id, unsigned int bits, keyfile::SecretString &line);

// The comment that heads a generated key file.
std::string generated_header();

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_GENERATION_H
