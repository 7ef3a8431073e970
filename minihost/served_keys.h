// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a host can learn of the keys a plugin serves. The host's interface
// cannot list keys: a host asks about the ids it wants, one by one.
#ifndef KELDRA_MINIHOST_SERVED_KEYS_H
#define KELDRA_MINIHOST_SERVED_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin_interface.h"

namespace minihost {

struct ServedKey {
  uint32_t id;
  uint32_t length; // bytes
};

// The candidates that the plugin serves, with their lengths, in the order
// given. Only lengths are asked for: no key bytes leave the plugin.
std::vector<ServedKey> served_keys(const EncryptionInterface &plugin,
                                   const std::vector<uint32_t> &candidates);

// Every id from `first` to `last` that the plugin serves.
std::vector<ServedKey> served_keys_between(const EncryptionInterface &plugin,
                                           uint32_t first, uint32_t last);

// "1-12, 20" for the ids 1 to 12 and 20, which come ascending.
std::string id_ranges(const std::vector<ServedKey> &keys);

} // namespace minihost

#endif // KELDRA_MINIHOST_SERVED_KEYS_H
