// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key file's text as the line loop reads it.
//
// A text runs up to its first NUL. Behind that NUL stand zero bytes, so that
// TEXT_PADDING bytes in all follow it: the key decoder reads key digits 32 at
// a time from any place before the NUL and never beyond the block. Every
// text block is made by read_and_decrypt_file or by Parser::parse_text, which
// keep this so.
#ifndef KELDRA_CORE_TEXT_BLOCK_H
#define KELDRA_CORE_TEXT_BLOCK_H

#include <cstddef>

namespace keldra {

// The largest key file accepted, plain or encrypted, as stored.
constexpr size_t MAX_KEY_FILE_SIZE = 1048576;

// The NUL and the zero bytes behind a text.
constexpr size_t TEXT_PADDING = 32;

} // namespace keldra

#endif // KELDRA_CORE_TEXT_BLOCK_H
