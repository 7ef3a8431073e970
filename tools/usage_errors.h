// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The mistakes people make on a command line, caught before the parser
// sees them and said the way git says them: the program's name first, the
// word that is wrong, and the nearest right one.
//
//   keldra-keys: 'chek' is not a keldra-keys command; did you mean 'check'?
//   keldra-keys: check has no option --filen; did you mean --filename?
//   keldra-keys: --filename is an option of check and goes after it:
//   keldra-keys check --filename keys.enc
#ifndef KELDRA_TOOLS_USAGE_ERRORS_H
#define KELDRA_TOOLS_USAGE_ERRORS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace keldra_keys {

// The edit distance of two words, counting a swap of two neighbours as one
// step (Damerau-Levenshtein, as git's suggestions are made).
size_t edit_distance(const std::string &a, const std::string &b);

// The candidates nearest `word`: within a third of its length (at least 2)
// or of which it is the start; empty when none is near.
std::vector<std::string> nearest(const std::string &word,
                                 const std::vector<std::string> &candidates);

// Checks `args` (without the program's name) against the options of `app`
// and its commands. The usage error said, and false, for an unknown
// command, an option the command does not have, a command's option before
// the command, or a global option after it.
bool arguments_make_sense(const CLI::App &app,
                          const std::vector<std::string> &args);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_USAGE_ERRORS_H
