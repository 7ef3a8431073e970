// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "plugin/contexts.h"

#include "host/services.h"
#include "plugin/settings.h"

namespace keldra {

namespace {

bool aes_cbc_chosen() { return encryption_algorithm == 0; }

// Under "aes_ctr" a caller that asks for no padding gets the counter mode
// itself; any other gets the authenticated counter mode.
int mode_for_init(int flags) {
  if (aes_cbc_chosen())
    return CRYPT_MODE_CBC;
  return (flags & CRYPT_FLAG_NOPAD) != 0 ? CRYPT_MODE_CTR : CRYPT_MODE_GCM;
}

// The size operations receive no flags word, so under "aes_ctr" they always
// name the authenticated mode.
int mode_for_sizes() {
  return aes_cbc_chosen() ? CRYPT_MODE_CBC : CRYPT_MODE_GCM;
}

} // namespace

unsigned int ctx_size(unsigned int, unsigned int) noexcept {
  return vq_crypt_service->aes_context_size(mode_for_sizes());
}

int ctx_init(void *ctx, const unsigned char *key, unsigned int klen,
             const unsigned char *iv, unsigned int ivlen, int flags,
             unsigned int, unsigned int) noexcept {
  return vq_crypt_service->aes_context_init(ctx, mode_for_init(flags), flags,
                                            key, klen, iv, ivlen);
}

int ctx_update(void *ctx, const unsigned char *src, unsigned int slen,
               unsigned char *dst, unsigned int *dlen) noexcept {
  return vq_crypt_service->aes_context_update(ctx, src, slen, dst, dlen);
}

int ctx_finish(void *ctx, unsigned char *dst, unsigned int *dlen) noexcept {
  return vq_crypt_service->aes_context_finish(ctx, dst, dlen);
}

unsigned int get_length(unsigned int slen, unsigned int,
                        unsigned int) noexcept {
  return vq_crypt_service->aes_output_size(mode_for_sizes(), slen);
}

} // namespace keldra
