// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The salted AES-256-CBC key file container, on the host's side: for the
// tools that make and read key files.
//
//   "Salted__" | 8 salt bytes | AES-256-CBC ciphertext with PKCS#7 padding
//
// with the key and IV derived from the file key by one SHA-1 pass (the
// derivation of OpenSSL's `enc` with -md sha1 and no PBKDF2), on OpenSSL.
#ifndef KELDRA_KEYFILE_CONTAINER_H
#define KELDRA_KEYFILE_CONTAINER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret_string.h"

namespace keyfile {

constexpr size_t CONTAINER_HEADER = 16;
constexpr size_t SALT_LENGTH = 8;

// As the plugin tells a container: more than 8 bytes, the first 8 the magic.
bool is_container(std::string_view bytes);

// The plaintext, or nothing when the file key is wrong or the bytes are no
// container.
std::optional<keldra::SecretString> open_container(std::string_view bytes,
                                           std::string_view file_key);

// A container of `text` under `file_key` with the given salt.
std::string seal_container(std::string_view text, std::string_view file_key,
                           const unsigned char salt[SALT_LENGTH]);

// The same with a fresh random salt; false when the random source failed.
bool seal_container_fresh(std::string_view text, std::string_view file_key,
                          std::string &sealed);

} // namespace keyfile

#endif // KELDRA_KEYFILE_CONTAINER_H
