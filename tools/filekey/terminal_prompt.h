// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Asking a person at the terminal for a file key, with echo off, as a
// pass-phrase prompt does: the terminal is put back on every path, a signal
// that ends the program included.
#ifndef KELDRA_TOOLS_FILEKEY_TERMINAL_PROMPT_H
#define KELDRA_TOOLS_FILEKEY_TERMINAL_PROMPT_H

#include <string>

#include "core/secret_string.h"

namespace keldra_keys {

// Whether there is a person to ask: standard input is a terminal.
bool can_prompt();

// Writes `prompt` to the controlling terminal and reads one line without
// echo, the line end dropped. False with a message when there is no terminal
// or reading failed.
bool prompt_secret(const std::string &prompt, keldra::SecretString &answer,
                   std::string &error);

// Asks a yes-or-no question on the terminal; true only for a yes.
bool ask_yes(const std::string &question);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILEKEY_TERMINAL_PROMPT_H
