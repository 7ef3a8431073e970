// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Every change that could make data unreadable says so first and needs a
// yes: --yes, or a person at the terminal who answers yes.
#ifndef KELDRA_TOOLS_COMMANDS_CONFIRMATION_H
#define KELDRA_TOOLS_COMMANDS_CONFIRMATION_H

#include <string>
#include <vector>

namespace keldra_keys {

// Says what a change would make unreadable (warnings) and what else it
// does (notes, said plainly), and asks for a yes: true with --yes, or when
// a person at the terminal answers yes. Without a terminal and without
// --yes, says how to go on and is false.
bool agreed_to(const std::vector<std::string> &warnings, bool yes_given,
               const std::vector<std::string> &notes = {});

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_CONFIRMATION_H
