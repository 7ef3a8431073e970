// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The container's AES key and IV, derived from the file key and the salt
// with the host's SHA-1.
#include <algorithm>
#include <cstring>

#include "core/parser.h"
#include "core/reports.h"

namespace keldra {

namespace {
constexpr size_t SHA1_LENGTH = 20;
constexpr size_t SALT_LENGTH = 8;
constexpr size_t KEY_LENGTH = 32;
constexpr size_t IV_LENGTH = 16;
} // namespace

void Parser::bytes_to_key(const unsigned char *salt, const char *secret,
                          unsigned char (&key)[KEY_LENGTH],
                          unsigned char (&iv)[IV_LENGTH]) {
  const size_t secret_length = strlen(secret);
  unsigned char digest[SHA1_LENGTH];
  ScopedWipe wipe_digest(digest, sizeof digest);

  vq_sha1_service->sha1_parts(digest, static_cast<const void *>(secret),
                              secret_length, static_cast<const void *>(salt),
                              SALT_LENGTH, static_cast<const void *>(nullptr));
  size_t unused = SHA1_LENGTH; // bytes of the digest not yet handed out

  // Fills the key first and the IV after it from the stream of digests; the
  // next digest is computed over the one before only when bytes are needed.
  auto fill = [&](unsigned char *target, size_t needed) {
    while (needed > 0) {
      if (unused == 0) {
        vq_sha1_service->sha1_parts(
            digest, static_cast<const void *>(digest), SHA1_LENGTH,
            static_cast<const void *>(secret), secret_length,
            static_cast<const void *>(salt), SALT_LENGTH,
            static_cast<const void *>(nullptr));
        unused = SHA1_LENGTH;
      }
      const size_t take = std::min(unused, needed);
      memcpy(target, digest + (SHA1_LENGTH - unused), take);
      target += take;
      needed -= take;
      unused -= take;
    }
  };
  fill(key, KEY_LENGTH);
  fill(iv, IV_LENGTH);
}

} // namespace keldra
