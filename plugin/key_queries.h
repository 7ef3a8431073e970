// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The host's two key queries. They only read the key store, allocate nothing,
// report nothing and take no lock: the host may call them from any thread
// between a successful init and deinit.
#ifndef KELDRA_PLUGIN_KEY_QUERIES_H
#define KELDRA_PLUGIN_KEY_QUERIES_H

namespace keldra {

// 1 when key_id is present, INVALID_KEY_VERSION otherwise.
unsigned int get_latest_version(unsigned int key_id) noexcept;

// 0 with the key copied to dst (or, with a null dst, its length only),
// BUFFER_TOO_SMALL when *buflen is less than the key's length, and
// INVALID_KEY_VERSION for an absent key id or a version other than 1. Whenever
// the key is found, *buflen holds its length on return; otherwise *buflen and
// dst are not touched.
unsigned int get_key_from_key_file(unsigned int key_id,
                                   unsigned int key_version,
                                   unsigned char *dst,
                                   unsigned int *buflen) noexcept;

} // namespace keldra

#endif // KELDRA_PLUGIN_KEY_QUERIES_H
