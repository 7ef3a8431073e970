// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

#include "minihost/crypto_services.h"

namespace minihost {

namespace {

constexpr unsigned int BLOCK = 16;
constexpr unsigned int GCM_TAG = 16;

// What a context holds in the caller's memory.
struct StreamContext {
  // Null when no operation is running: before a successful init, after a failed one and after
  // finish. Update and finish test it.
  EVP_CIPHER_CTX *evp;
  int mode;
  int encrypt;
};
// A GCM decryption cannot tell the tag from the data until the input ends, so
// it holds the last 16 bytes seen back.
struct GcmContext {
  // Has to stay the first member, as the same pointer is read as a StreamContext before the mode
  // is known.
  StreamContext stream;
  // How many bytes of `tail` are in use, from 0 to 16.
  unsigned int held;
  unsigned char tail[GCM_TAG];
};

// Null for a key length that AES does not have, which init reports as a bad key size.
const EVP_CIPHER *cipher_for(int mode, unsigned int klen) {
  const int bits = static_cast<int>(klen) * 8;
  switch (mode) {
  case CRYPT_MODE_CBC:
    return bits == 128   ? EVP_aes_128_cbc()
           : bits == 192 ? EVP_aes_192_cbc()
           : bits == 256 ? EVP_aes_256_cbc()
                         : nullptr;
  case CRYPT_MODE_CTR:
    return bits == 128   ? EVP_aes_128_ctr()
           : bits == 192 ? EVP_aes_192_ctr()
           : bits == 256 ? EVP_aes_256_ctr()
                         : nullptr;
  case CRYPT_MODE_GCM:
    return bits == 128   ? EVP_aes_128_gcm()
           : bits == 192 ? EVP_aes_192_gcm()
           : bits == 256 ? EVP_aes_256_gcm()
                         : nullptr;
  default:
    return nullptr;
  }
}

bool known_mode(int mode) {
  return mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_CTR ||
         mode == CRYPT_MODE_GCM;
}

bool holds_tag_back(const StreamContext *s) {
  return s->mode == CRYPT_MODE_GCM && !s->encrypt;
}

// Passes input straight to libcrypto and sets *written on success. Empty input skips the call and
// counts as 0 bytes written, which happens often in GCM decryption, where a short piece may
// release bytes from the tail alone.
int update(StreamContext *s, const unsigned char *src, unsigned int slen,
           unsigned char *dst, unsigned int *written) {
  int out = 0;
  if (slen > 0 && EVP_CipherUpdate(s->evp, dst, &out, src,
                                   static_cast<int>(slen)) != 1)
    return CRYPT_LIBRARY_ERROR;
  *written = static_cast<unsigned int>(out);
  return CRYPT_OK;
}

void end(StreamContext *s) {
  EVP_CIPHER_CTX_free(s->evp);
  s->evp = nullptr;
}

// Checks the mode, key size and IV length in that order, before anything is allocated. After a
// failure there is nothing to free, and `evp` is null, so a later update or finish returns
// CRYPT_BAD_DATA.
extern "C" int aes_context_init(void *ctx, int mode, int flags,
                                const unsigned char *key, unsigned int klen,
                                const unsigned char *iv, unsigned int ivlen) {
  auto *s = static_cast<StreamContext *>(ctx);
  s->evp = nullptr;
  if (!known_mode(mode))
    return CRYPT_BAD_MODE;
  const EVP_CIPHER *cipher = cipher_for(mode, klen);
  if (cipher == nullptr)
    return CRYPT_BAD_KEY_SIZE;
  if (mode == CRYPT_MODE_GCM ? ivlen == 0 : ivlen != BLOCK)
    return CRYPT_BAD_IV;

  s->mode = mode;
  s->encrypt = (flags & CRYPT_FLAG_ENCRYPT) != 0 ? 1 : 0;
  s->evp = EVP_CIPHER_CTX_new();
  // The cipher is set first without key or IV, because GCM must learn its IV length before it
  // takes the IV; otherwise it would read its default of 12 bytes.
  bool ok = s->evp != nullptr &&
            EVP_CipherInit_ex(s->evp, cipher, nullptr, nullptr, nullptr,
                              s->encrypt) == 1;
  if (ok && mode == CRYPT_MODE_GCM)
    ok = EVP_CIPHER_CTX_ctrl(s->evp, EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(ivlen), nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(s->evp, nullptr, nullptr, key, iv,
                               s->encrypt) == 1;
  if (ok && mode == CRYPT_MODE_CBC)
    ok = EVP_CIPHER_CTX_set_padding(
             s->evp, (flags & CRYPT_FLAG_NOPAD) != 0 ? 0 : 1) == 1;
  if (!ok) {
    end(s);
    return CRYPT_LIBRARY_ERROR;
  }
  // Written for GCM alone: the memory a caller provides for the other modes is just a
  // StreamContext, so this field would lie beyond its end.
  if (mode == CRYPT_MODE_GCM)
    static_cast<GcmContext *>(ctx)->held = 0;
  return CRYPT_OK;
}

// An error here leaves the context alive, and the caller must still call finish to free it.
// Plaintext from a GCM decryption is unverified until finish returns CRYPT_OK.
extern "C" int aes_context_update(void *ctx, const unsigned char *src,
                                  unsigned int slen, unsigned char *dst,
                                  unsigned int *dlen) {
  auto *s = static_cast<StreamContext *>(ctx);
  if (s->evp == nullptr)
    return CRYPT_BAD_DATA;
  if (!holds_tag_back(s))
    return update(s, src, slen, dst, dlen);

  // Pass on all but the last GCM_TAG bytes of what has come in so far.
  auto *g = static_cast<GcmContext *>(ctx);
  // Widened so that adding the held bytes cannot wrap a 32-bit length where unsigned long is
  // wider.
  const unsigned long total = static_cast<unsigned long>(g->held) + slen;
  if (total <= GCM_TAG) {
    memcpy(g->tail + g->held, src, slen);
    g->held = static_cast<unsigned int>(total);
    *dlen = 0;
    return CRYPT_OK;
  }
  // Held bytes are older than the new ones, so they go out first. With 10 held and 20 arriving, 14
  // are released: 10 from the tail and 4 from src, and the last 16 of src become the new tail.
  // With 16 held and 5 arriving, 5 leave the tail, none come from src, and the remaining 11 move
  // to the front.
  const unsigned long release = total - GCM_TAG;
  const unsigned int from_tail =
      static_cast<unsigned int>(std::min<unsigned long>(g->held, release));
  const unsigned int from_src = static_cast<unsigned int>(release - from_tail);
  unsigned int first = 0, second = 0;
  if (update(s, g->tail, from_tail, dst, &first) != CRYPT_OK ||
      update(s, src, from_src, dst + first, &second) != CRYPT_OK)
    return CRYPT_LIBRARY_ERROR;
  // The ranges may overlap, which memcpy does not allow.
  memmove(g->tail, g->tail + from_tail, g->held - from_tail);
  g->held -= from_tail;
  memcpy(g->tail + g->held, src + from_src, slen - from_src);
  g->held += slen - from_src;
  *dlen = first + second;
  return CRYPT_OK;
}

// Ends the context whatever the result, so a second finish returns CRYPT_BAD_DATA. On failure
// *dlen is 0, though dst may have been written to.
extern "C" int aes_context_finish(void *ctx, unsigned char *dst,
                                  unsigned int *dlen) {
  auto *s = static_cast<StreamContext *>(ctx);
  if (s->evp == nullptr)
    return CRYPT_BAD_DATA;
  int out = 0;
  int result = CRYPT_OK;
  if (holds_tag_back(s)) {
    auto *g = static_cast<GcmContext *>(ctx);
    // Fewer than 16 held bytes means that the whole input was shorter than a tag. The tag has to
    // be set before the final call, which does the comparison.
    if (g->held != GCM_TAG ||
        EVP_CIPHER_CTX_ctrl(s->evp, EVP_CTRL_GCM_SET_TAG, GCM_TAG, g->tail) !=
            1 ||
        EVP_CipherFinal_ex(s->evp, dst, &out) != 1)
      result = CRYPT_BAD_DATA;
  } else if (EVP_CipherFinal_ex(s->evp, dst, &out) != 1) {
    result = CRYPT_BAD_DATA;
  } else if (s->mode == CRYPT_MODE_GCM) {
    // The tag exists only after the final call. It goes behind whatever that call wrote, so dst
    // needs room for 16 more bytes.
    if (EVP_CIPHER_CTX_ctrl(s->evp, EVP_CTRL_GCM_GET_TAG, GCM_TAG, dst + out) !=
        1)
      result = CRYPT_LIBRARY_ERROR;
    out += GCM_TAG;
  }
  *dlen = result == CRYPT_OK ? static_cast<unsigned int>(out) : 0;
  end(s);
  return result;
}

// Runs init, update and finish on a context of its own. *dlen is set on success alone; after a
// failed GCM decryption dst may hold unverified plaintext, which the caller must not use.
extern "C" int aes_oneshot(int mode, int flags, const unsigned char *src,
                           unsigned int slen, unsigned char *dst,
                           unsigned int *dlen, const unsigned char *key,
                           unsigned int klen, const unsigned char *iv,
                           unsigned int ivlen) {
  // The larger of the two contexts serves all modes.
  GcmContext ctx;
  int result = aes_context_init(&ctx, mode, flags, key, klen, iv, ivlen);
  if (result != CRYPT_OK)
    return result;
  unsigned int first = 0, second = 0;
  result = aes_context_update(&ctx, src, slen, dst, &first);
  if (result != CRYPT_OK) {
    // A failed update does not free the cipher context, whereas init and finish do so themselves.
    end(&ctx.stream);
    return result;
  }
  result = aes_context_finish(&ctx, dst + first, &second);
  if (result != CRYPT_OK)
    return result;
  *dlen = first + second;
  return CRYPT_OK;
}

// An upper bound for both directions, as the mode alone is known here. For CBC, 15 bytes give 16
// and 16 give 32, since padding adds a whole block to full ones.
extern "C" unsigned int aes_output_size(int mode, unsigned int slen) {
  switch (mode) {
  case CRYPT_MODE_CBC:
    return (slen / BLOCK + 1) * BLOCK; // with padding, the most it can be
  case CRYPT_MODE_GCM:
    return slen + GCM_TAG;
  default:
    return slen;
  }
}

// Returns 0 for an unknown mode, so a caller can tell it before providing memory.
extern "C" unsigned int aes_context_size(int mode) {
  if (mode == CRYPT_MODE_GCM)
    return sizeof(GcmContext);
  return known_mode(mode) ? sizeof(StreamContext) : 0;
}

CryptService service = {aes_context_init, aes_context_update,
                        aes_context_finish, aes_oneshot,
                        aes_output_size,    aes_context_size};

} // namespace

CryptService *crypt_service() { return &service; }

} // namespace minihost
