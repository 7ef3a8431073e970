// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The stand-in host's crypt and SHA-1 services, on OpenSSL's libcrypto.
//
// Mode codes: CRYPT_MODE_CBC, CRYPT_MODE_CTR, CRYPT_MODE_GCM (host/services.h)
// with keys of 16, 24 or 32 bytes. Flags: CRYPT_FLAG_ENCRYPT to encrypt (else
// decrypt), CRYPT_FLAG_NOPAD to leave CBC data unpadded (else PKCS#7). CBC and
// CTR take a 16-byte IV; GCM takes any IV length but 0 and carries its 16-byte
// tag behind the ciphertext: the encryption writes it on finish, the
// decryption takes the input's last 16 bytes as the tag and checks it.
//
// A context lives in the caller's memory, aes_context_size(mode) bytes with
// the alignment of a pointer; init starts it and finish ends it, also on
// failure. Results are CRYPT_OK or one of the negative codes below.
#ifndef KELDRA_MINIHOST_CRYPTO_SERVICES_H
#define KELDRA_MINIHOST_CRYPTO_SERVICES_H

#include "host/services.h"

namespace minihost {

constexpr int CRYPT_OK = 0;
constexpr int CRYPT_BAD_DATA = -1;     // bad padding, tag or length
constexpr int CRYPT_BAD_KEY_SIZE = -2; // not an AES key length
constexpr int CRYPT_BAD_IV = -3;
constexpr int CRYPT_BAD_MODE = -4;
constexpr int CRYPT_LIBRARY_ERROR = -5;

CryptService *crypt_service();
Sha1Service *sha1_service();

} // namespace minihost

#endif // KELDRA_MINIHOST_CRYPTO_SERVICES_H
