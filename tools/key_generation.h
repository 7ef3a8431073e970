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

// A run of ids, first to last, both included.
struct IdRange {
  uint32_t first, last;
};

// "1-16,20" into its ranges, ascending, merged where they meet or overlap,
// and never expanded into ids: a list of wide ranges costs what its text
// does. False with a message for an id out of 1 to 4294967295, a backward
// range or anything else.
bool parse_id_ranges(const std::string &list, std::vector<IdRange> &ranges,
                     std::string &error);

// How many ids the ranges hold.
uint64_t id_count(const std::vector<IdRange> &ranges);

// `count` bytes from the system's random source, as hex.
bool random_hex(size_t count, keyfile::SecretString &hex);

// A line "id;hex" for a new random key of `bits` bits, newline included.
bool key_line(uint32_t id, unsigned int bits, keyfile::SecretString &line);

// The comment that heads a generated key file.
std::string generated_header();

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_GENERATION_H
