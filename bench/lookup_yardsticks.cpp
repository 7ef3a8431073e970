// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/lookup_yardsticks.h"

#include <absl/container/flat_hash_map.h>

#include <cstring>
#include <unordered_map>

#include "host/plugin_interface.h"

namespace bench {

namespace {

// The plugin's record of a key.
struct Entry {
  // Zero marks an empty slot, as array_keys has for absent ids within its span.
  uint32_t id;
  unsigned char key[32];
  uint32_t length;
};

std::unordered_map<uint32_t, Entry> unordered_keys;
absl::flat_hash_map<uint32_t, Entry> flat_keys;
std::vector<Entry> array_keys;
// The id held in slot 0 of array_keys; it has meaning only while that array is filled.
uint32_t array_first = 0;

// The plugin's answer once it has found an entry or not, step for step.
inline unsigned int serve(const Entry *entry, unsigned char *dst,
                          unsigned int *buflen) {
  if (entry == nullptr || entry->id == 0)
    return INVALID_KEY_VERSION;
  // The capacity is saved before *buflen is overwritten with the key's length, which the caller
  // gets even on BUFFER_TOO_SMALL. A null dst succeeds only if the stated capacity is enough.
  const unsigned int capacity = *buflen;
  *buflen = entry->length;
  if (capacity < entry->length)
    return BUFFER_TOO_SMALL;
  if (dst == nullptr)
    return 0;
  // A constant size lets the compiler turn each memcpy into a few moves instead of a call.
  switch (entry->length) {
  case 16:
    memcpy(dst, entry->key, 16);
    break;
  case 24:
    memcpy(dst, entry->key, 24);
    break;
  case 32:
    memcpy(dst, entry->key, 32);
    break;
  default:
    memcpy(dst, entry->key, entry->length);
  }
  return 0;
}

unsigned int from_unordered_map(unsigned int key_id, unsigned int key_version,
                                unsigned char *dst, unsigned int *buflen) {
  if (key_version != 1)
    return INVALID_KEY_VERSION;
  const auto it = unordered_keys.find(key_id);
  return serve(it == unordered_keys.end() ? nullptr : &it->second, dst,
               buflen);
}

unsigned int from_flat_hash_map(unsigned int key_id, unsigned int key_version,
                                unsigned char *dst, unsigned int *buflen) {
  if (key_version != 1)
    return INVALID_KEY_VERSION;
  const auto it = flat_keys.find(key_id);
  return serve(it == flat_keys.end() ? nullptr : &it->second, dst, buflen);
}

unsigned int from_array(unsigned int key_id, unsigned int key_version,
                        unsigned char *dst, unsigned int *buflen) {
  if (key_version != 1)
    return INVALID_KEY_VERSION;
  // One unsigned comparison checks both ends: with array_first 10, id 7 wraps to 4294967293, past
  // the last slot.
  const uint32_t k = key_id - array_first;
  return serve(k < array_keys.size() ? &array_keys[k] : nullptr, dst, buflen);
}

} // namespace

// Replaces what an earlier call stored, in the tables the three lookups share. The ids must be
// ascending and not empty, and length at most 32, the size of Entry::key.
void fill_yardsticks(const std::vector<uint32_t> &ids, unsigned int length) {
  unordered_keys.clear();
  flat_keys.clear();
  array_keys.clear();
  unordered_keys.reserve(ids.size());
  flat_keys.reserve(ids.size());
  for (uint32_t id : ids) {
    Entry entry{id, {}, length};
    // Each byte is the low eight bits of the sum, so id 2 gets 62, 63, 64 and so on.
    for (unsigned int i = 0; i < length; ++i)
      entry.key[i] = static_cast<unsigned char>(id * 31 + i);
    unordered_keys.emplace(id, entry);
    flat_keys.emplace(id, entry);
  }
  // Computed in 64 bits, as the full id range would wrap to 0. Ids 1 to 105 with five gaps span
  // 105, within twice 100, and get an array; 1, 65537 and 131073 span 131073 against a limit of 6
  // and get none.
  const uint64_t span = uint64_t{ids.back()} - ids.front() + 1;
  if (span <= 2 * ids.size()) {
    array_first = ids.front();
    // Zeroed entries have id 0, so gaps the loop below does not fill are answered as missing keys.
    array_keys.assign(span, Entry{});
    for (uint32_t id : ids)
      array_keys[id - array_first] = unordered_keys.at(id);
  }
}

GetKey unordered_map_get_key() { return from_unordered_map; }
GetKey flat_hash_map_get_key() { return from_flat_hash_map; }
// The answer reflects the latest fill_yardsticks() call, so ask again after each fill.
GetKey array_get_key() { return array_keys.empty() ? nullptr : from_array; }

} // namespace bench
