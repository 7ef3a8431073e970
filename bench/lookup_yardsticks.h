// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What the plugin's get_key is measured against: the same query, with the
// same version check, the same answers and the same fixed-length copy of the
// key, on a std::unordered_map, on an absl::flat_hash_map and, where the ids
// allow one, on a plain array indexed by id. Each is a function of the
// plugin's query's type, to be called through a pointer as a host calls the
// plugin's, and holds the plugin's own record of a key.
#ifndef KELDRA_BENCH_LOOKUP_YARDSTICKS_H
#define KELDRA_BENCH_LOOKUP_YARDSTICKS_H

#include <cstdint>
#include <vector>

namespace bench {

using GetKey = unsigned int (*)(unsigned int key_id, unsigned int key_version,
                                unsigned char *dst, unsigned int *buflen);

// Fills every yardstick with keys of `length` bytes under `ids`, inserted in
// ascending order, each map sized for them first. The array is made only
// where the ids span at most twice their number, as the plugin's own arrays
// are; array_get_key() is then not null.
void fill_yardsticks(const std::vector<uint32_t> &ids, unsigned int length);

GetKey unordered_map_get_key();
GetKey flat_hash_map_get_key();
GetKey array_get_key();

} // namespace bench

#endif // KELDRA_BENCH_LOOKUP_YARDSTICKS_H
