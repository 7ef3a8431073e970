// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Writing a new file key (generate-filekey): whole, and never over another
// file, since the file key may be all that opens an encrypted key file; or
// to standard output.
#ifndef KELDRA_TOOLS_CHANGE_FILE_KEY_OUTPUT_H
#define KELDRA_TOOLS_CHANGE_FILE_KEY_OUTPUT_H

#include <string_view>

#include "tools/change/key_file_output.h"
#include "tools/text/notices.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

// Who reads the new file: the server (a file-key file), or systemd (a
// sealed credential).
enum class FileKeyReader { server, systemd };

Outcome write_file_key(const Output &output, std::string_view bytes,
                       FileKeyReader reader, const Notices &notices);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_FILE_KEY_OUTPUT_H
