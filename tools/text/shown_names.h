// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How messages name what an option gave: a path in quotes, and "-" as the
// stream it stands for.
#ifndef KELDRA_TOOLS_TEXT_SHOWN_NAMES_H
#define KELDRA_TOOLS_TEXT_SHOWN_NAMES_H

#include <string>

namespace keldra_keys {

constexpr char STANDARD_INPUT[] = "standard input";

// "standard input" for "-", else the path in quotes.
inline std::string shown_path(const std::string &path) {
  return path == "-" ? STANDARD_INPUT : "'" + path + "'";
}

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_SHOWN_NAMES_H
