// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include <cstdarg>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include "minihost/crypto_services.h"

namespace minihost {

namespace {

constexpr size_t SHA1_LENGTH = 20;

extern "C" void sha1_digest(unsigned char *digest, const void *data,
                            size_t length) {
  EVP_Digest(data, length, digest, nullptr, EVP_sha1(), nullptr);
}

// Every piece is hashed before the digest is written, so the digest buffer
// may be a piece too.
extern "C" void sha1_parts(unsigned char *digest, ...) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  va_list ap;
  va_start(ap, digest);
  for (const void *piece = va_arg(ap, const void *); piece != nullptr;
       piece = va_arg(ap, const void *))
    EVP_DigestUpdate(md, piece, va_arg(ap, size_t));
  va_end(ap);
  unsigned char result[SHA1_LENGTH];
  EVP_DigestFinal_ex(md, result, nullptr);
  EVP_MD_CTX_free(md);
  memcpy(digest, result, SHA1_LENGTH);
  OPENSSL_cleanse(result, sizeof result);
}

Sha1Service service = {sha1_digest, sha1_parts};

} // namespace

Sha1Service *sha1_service() { return &service; }

} // namespace minihost
