// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/digest.h"

#include <openssl/evp.h>

namespace keyfile {

// Hashes bytes with SHA-256 and spells the digest as 64 lower-case hex characters; a failed hash
// gives an empty string, which callers must tell from a digest.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    return "";
  return hex_text(digest, length);
}

std::string hex_text(const unsigned char *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // High half first: 0x3f becomes "3", then "f".
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

} // namespace keyfile
