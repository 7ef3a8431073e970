// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "plugin/key_queries.h"

#include <cstring>

#include "host/plugin_interface.h"
#include "plugin/keys.h"

namespace keldra {

namespace {
// Every key has this one version.
constexpr unsigned int KEY_VERSION = 1;
} // namespace

unsigned int get_latest_version(unsigned int key_id) noexcept {
  return keys.is_present(key_id) ? KEY_VERSION : INVALID_KEY_VERSION;
}

unsigned int get_key_from_key_file(unsigned int key_id,
                                   unsigned int key_version, unsigned char *dst,
                                   unsigned int *buflen) noexcept {
  if (key_version != KEY_VERSION)
    return INVALID_KEY_VERSION;
  const keyentry *entry = keys.find(key_id);
  if (entry == nullptr || entry->id == 0)
    return INVALID_KEY_VERSION;

  const unsigned int capacity = *buflen;
  *buflen = entry->length;
  if (capacity < entry->length)
    return BUFFER_TOO_SMALL;
  if (dst == nullptr)
    return 0;
  // One copy of a length known here, inlined, rather than a call of
  // memcpy for a length known only at run time.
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

} // namespace keldra
