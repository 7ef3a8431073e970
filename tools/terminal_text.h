// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What the tool says to a person: on standard error, each message after
// "keldra-keys: ", and on standard output, its listings. Nothing that came
// from a file or an argument reaches a terminal raw: control characters,
// the code points that reorder text, and bytes that are no UTF-8 are
// written as escapes, as `ls -b` and systemd's cescape() write them, so a
// crafted label can neither clear the screen nor hide a warning.
#ifndef KELDRA_TOOLS_TERMINAL_TEXT_H
#define KELDRA_TOOLS_TERMINAL_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace keldra_keys {

// `text` with \n, \t, \\ and the like for controls, \xNN for each byte of
// one that has no short form and for each byte that is no UTF-8, \uNNNN for
// reordering code points.
std::string printable(std::string_view text);

// "keldra-keys: MESSAGE" on standard error.
void say(const std::string &message);
// "keldra-keys: warning: MESSAGE" on standard error.
void say_warning(const std::string &message);
// One line of a listing on standard output, or where listings_to() sent
// them.
void print_line(const std::string &line);
// Sends the listings elsewhere (standard error), for a command whose
// standard output carries something else.
void listings_to(std::FILE *stream);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TERMINAL_TEXT_H
