// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// SHA-256 of a file's bytes, in hex, for the audit trail: it tells which
// file a record speaks of without holding any of it. Hex is written here
// only for bytes that are no secret; key bytes never pass through it.
#ifndef KELDRA_KEYFILE_DIGEST_H
#define KELDRA_KEYFILE_DIGEST_H

#include <cstddef>
#include <string>
#include <string_view>

namespace keyfile {

std::string sha256_hex(std::string_view bytes);

// Lower-case hex of bytes that are no secret (a digest, a record's id).
std::string hex_text(const unsigned char *bytes, size_t count);

} // namespace keyfile

#endif // KELDRA_KEYFILE_DIGEST_H
