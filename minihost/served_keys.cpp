// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "minihost/served_keys.h"

namespace minihost {

namespace {
// Every key has the one version 1, and a capacity of 0 asks for the length
// alone.
bool ask(const EncryptionInterface &plugin, uint32_t id,
         std::vector<ServedKey> &served) {
  // With no room offered, BUFFER_TOO_SMALL is the answer that proves the key exists and fills in
  // its length. Other results count as not served.
  unsigned int length = 0;
  if (plugin.get_key(id, 1, nullptr, &length) != BUFFER_TOO_SMALL)
    return false;
  served.push_back({id, length});
  return true;
}
} // namespace

std::vector<ServedKey> served_keys(const EncryptionInterface &plugin,
                                   const std::vector<uint32_t> &candidates) {
  std::vector<ServedKey> served;
  // An id given twice is asked about twice and, if served, listed twice.
  for (uint32_t id : candidates)
    ask(plugin, id, served);
  return served;
}

std::vector<ServedKey> served_keys_between(const EncryptionInterface &plugin,
                                           uint32_t first, uint32_t last) {
  std::vector<ServedKey> served;
  // The counter is 64 bits wide so that the loop ends when last is 4294967295, where a 32-bit one
  // would wrap to 0. A first above last gives an empty list.
  for (uint64_t id = first; id <= last; ++id)
    ask(plugin, static_cast<uint32_t>(id), served);
  return served;
}

std::string id_ranges(const std::vector<ServedKey> &keys) {
  std::string out;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i;
    // Extends j to the end of a run of consecutive ids. For 1, 2, 3, 7 it stops at index 2 and
    // writes "1-3", then starts again at index 3 and writes "7".
    while (j + 1 < keys.size() && keys[j + 1].id == keys[j].id + 1)
      ++j;
    if (!out.empty())
      out += ", ";
    out += std::to_string(keys[i].id);
    if (j > i)
      out += "-" + std::to_string(keys[j].id);
    i = j + 1;
  }
  return out;
}

} // namespace minihost
