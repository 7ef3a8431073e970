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

// The answer once the key id is looked up: found or not, then the capacity
// and the copy.
inline unsigned int serve(const keyentry *entry, unsigned char *dst,
                          unsigned int *buflen) {
  if (entry == nullptr || entry->id == 0)
    return INVALID_KEY_VERSION;
  const unsigned int capacity = *buflen;
  *buflen = entry->length;
  if (capacity < entry->length)
    return BUFFER_TOO_SMALL;
  if (dst == nullptr)
    return 0;
  // One copy of a length known here, inlined, rather than a call of
  // memcpy for a length known only at run time. The loader stores no other
  // length; were there one, it would be copied as it is.
  const unsigned char *key = entry->key;
  switch (entry->length) {
  case 16:
    memcpy(dst, key, 16);
    break;
  case 24:
    memcpy(dst, key, 24);
    break;
  case 32:
    memcpy(dst, key, 32);
    break;
  default:
    memcpy(dst, key, entry->length);
  }
  return 0;
}

// The index's other forms, out of line and reached by a jump: the lookup of
// a run, inlined below, then keeps every register it needs to itself.
__attribute__((noinline)) unsigned int
serve_from_index(unsigned int key_id, unsigned char *dst,
                 unsigned int *buflen) noexcept {
  return serve(keys.find_beyond_run(key_id), dst, buflen);
}

} // namespace

unsigned int get_latest_version(unsigned int key_id) noexcept {
  return keys.is_present(key_id) ? KEY_VERSION : INVALID_KEY_VERSION;
}

unsigned int get_key_from_key_file(unsigned int key_id,
                                   unsigned int key_version, unsigned char *dst,
                                   unsigned int *buflen) noexcept {
  if (key_version != KEY_VERSION)
    return INVALID_KEY_VERSION;
  // A key of a run is found with no test of the index's form; anything
  // else asks which form it is.
  if (const keyentry *entry = keys.find_in_run(key_id))
    return serve(entry, dst, buflen);
  if (__builtin_expect(keys.is_run(), 1))
    return INVALID_KEY_VERSION;
  return serve_from_index(key_id, dst, buflen);
}

} // namespace keldra
