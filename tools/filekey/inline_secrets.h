// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// File keys given on the command line itself. Before the options are parsed,
// each such value is taken into wiping memory, its bytes in the process's
// arguments are overwritten (so that /proc/PID/cmdline no longer shows it),
// and the parser is handed a placeholder in its place: no copy of the secret
// is left in the parser's freed strings.
#ifndef KELDRA_TOOLS_FILEKEY_INLINE_SECRETS_H
#define KELDRA_TOOLS_FILEKEY_INLINE_SECRETS_H

#include <string>
#include <vector>

#include "core/secret_string.h"

namespace keldra_keys {

// The options whose value may be an inline file key.
constexpr const char *SECRET_OPTIONS[] = {"--filekey", "--new-filekey",
                                          "--backup-filekey"};

// The arguments to parse, with placeholders for the inline file keys that
// `argv` held. Values in the "FILE:" form are not secret and stay.
std::vector<std::string> take_inline_secrets(int argc, char **argv);

// The secret behind a placeholder, or null when `value` is none.
const keldra::SecretString *inline_secret(const std::string &value);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILEKEY_INLINE_SECRETS_H
