// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The key lines of a text that the plugin's parser has accepted, with their
// line numbers: for what a store cannot tell (which line gave a key, which
// lines to drop). Only for accepted texts: every line is then blank, a
// comment or a well-formed key line, and a plain reading finds them exactly.
#ifndef KELDRA_TOOLS_KEY_LINES_H
#define KELDRA_TOOLS_KEY_LINES_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keyfile/secret_string.h"

namespace keldra_keys {

struct KeyLine {
  unsigned int line;   // from 1
  uint32_t id;
  size_t start, end;   // the line's bytes in the text, its newline included
  std::string_view hex; // the key's digits, within the text
};

// Up to the text's first NUL, as the plugin reads it.
std::vector<KeyLine> key_lines(std::string_view text);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_LINES_H
