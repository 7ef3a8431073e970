// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The host's encryption contexts, handed on to the host's crypt service. The
// plugin keeps no state here: each operation picks a mode code from the
// encryption_algorithm setting where it needs one, makes exactly one call of
// the crypt service and returns its result unchanged. No allocation, no lock,
// no report: any thread may call them.
#ifndef KELDRA_PLUGIN_CONTEXTS_H
#define KELDRA_PLUGIN_CONTEXTS_H

namespace keldra {

unsigned int ctx_size(unsigned int key_id, unsigned int key_version) noexcept;
int ctx_init(void *ctx, const unsigned char *key, unsigned int klen,
             const unsigned char *iv, unsigned int ivlen, int flags,
             unsigned int key_id, unsigned int key_version) noexcept;
int ctx_update(void *ctx, const unsigned char *src, unsigned int slen,
               unsigned char *dst, unsigned int *dlen) noexcept;
int ctx_finish(void *ctx, unsigned char *dst, unsigned int *dlen) noexcept;
unsigned int get_length(unsigned int slen, unsigned int key_id,
                        unsigned int key_version) noexcept;

} // namespace keldra

#endif // KELDRA_PLUGIN_CONTEXTS_H
