// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Reading UTF-8 byte by byte, for text that came from a file or a command
// line and must be shown or written as JSON without passing on what is not
// text.
#ifndef KELDRA_TOOLS_UTF8_H
#define KELDRA_TOOLS_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keldra_keys {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), with its
// code point in `code`; 0 for a byte that starts none (a stray continuation,
// an overlong form, a surrogate, a code point past U+10FFFF, a cut-short
// sequence).
size_t utf8_sequence(std::string_view text, size_t at, uint32_t &code);

// Control characters, C0 and C1, DEL, and the format characters that
// reorder the text around them or hide in it (Unicode's Cf, Zl and Zp):
// bidirectional marks, embeddings, overrides and isolates, zero-width and
// invisible characters, line and paragraph separators, the byte order
// mark, annotation marks and tags.
bool is_control(uint32_t code);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_UTF8_H
