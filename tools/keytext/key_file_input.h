// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A key file given with --in, to be encrypted or decrypted: a regular file,
// or the person's own stream for "-", /dev/stdin or /dev/fd/N, read whole,
// at most what the server reads.
#ifndef KELDRA_TOOLS_KEYTEXT_KEY_FILE_INPUT_H
#define KELDRA_TOOLS_KEYTEXT_KEY_FILE_INPUT_H

#include <string>

#include "core/secret_string.h"
#include "tools/filekey/file_key_sources.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

// The bytes of `in`. A name that names nothing, or standard input that is
// also to give the file key (`filekey`), is a usage error; an empty input
// is refused.
Outcome read_key_file_input(const std::string &in,
                            const FileKeySource &filekey,
                            keldra::SecretString &bytes);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEYTEXT_KEY_FILE_INPUT_H
