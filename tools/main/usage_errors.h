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
#ifndef KELDRA_TOOLS_MAIN_USAGE_ERRORS_H
#define KELDRA_TOOLS_MAIN_USAGE_ERRORS_H

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace keldra_keys {

// The edit distance of two words, counting a swap of two neighbours as one
// step (Damerau-Levenshtein, as git's suggestions are made).
size_t edit_distance(const std::string &a, const std::string &b);

// The candidates nearest `word`, the nearest first: within a third of its
// length (at least 2), or, for a word of more than three letters, those it
// is the start of; empty when none is near.
std::vector<std::string> nearest(const std::string &word,
                                 const std::vector<std::string> &candidates);

// Checks `args` (without the program's name) against the options of `app`
// and its commands, before the parser sees them, so that no text of the
// parser's reaches a person. The usage error, with the help to read, or
// empty: an unknown command, an option the command does not have, a
// command's option before the command or a global option after it, an
// option without its value, a required option left out, two options that
// exclude each other, or a word too many.
std::string usage_error(const CLI::App &app,
                        const std::vector<std::string> &args);

// Where in `args` the command stands: the first word after the global
// options and their values; args.size() where there is none.
size_t command_at(const CLI::App &app, const std::vector<std::string> &args);

// The command that `args` name, where that word is one of `app`'s
// commands; else empty.
std::string command_named(const CLI::App &app,
                          const std::vector<std::string> &args);

// The value of option `name` in `args` ("--filename FILE" or
// "--filename=FILE"), or nothing.
std::optional<std::string> value_of(const std::vector<std::string> &args,
                                    const std::string &name);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_MAIN_USAGE_ERRORS_H
