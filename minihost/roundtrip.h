// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A page encrypted and decrypted with a served key through the plugin's
// context operations, as a server would for its own data.
#ifndef KELDRA_MINIHOST_ROUNDTRIP_H
#define KELDRA_MINIHOST_ROUNDTRIP_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin_interface.h"

namespace minihost {

// Runs input through ctx_init, ctx_update and ctx_finish with the given key,
// IV and flags into `output`. The crypt service's first non-zero result, or 0.
int run_context(const EncryptionInterface &plugin, const unsigned char *key,
                unsigned int klen, const unsigned char *iv, unsigned int ivlen,
                int flags, const std::vector<unsigned char> &input,
                std::vector<unsigned char> &output, uint32_t key_id = 1);

// Encrypts a sample page with key `key_id` and decrypts it again; true when
// the page comes back whole. `report` says what happened, without key bytes.
bool roundtrip_page(const EncryptionInterface &plugin, uint32_t key_id,
                    std::string &report);

} // namespace minihost

#endif // KELDRA_MINIHOST_ROUNDTRIP_H
