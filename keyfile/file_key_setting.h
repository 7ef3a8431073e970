// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The file key that a filekey setting stands for, resolved as the plugin
// resolves it, for the tools that must open the same files.
#ifndef KELDRA_KEYFILE_FILE_KEY_SETTING_H
#define KELDRA_KEYFILE_FILE_KEY_SETTING_H

#include <string>
#include <string_view>

#include "core/secret_string.h"

namespace keyfile {

// True when the setting has the "FILE:" form.
bool names_file_key_file(std::string_view setting);

// The text itself up to a NUL, or the content of the file named after
// "FILE:" as the plugin takes it: its first 257 bytes less the CR and LF
// that end them, at most 256 bytes, up to a NUL. False, with a message, when
// that file cannot be read or holds no file key the plugin would take.
bool resolve_file_key(std::string_view setting, keldra::SecretString &file_key,
                      std::string &error);

// The file key in the bytes of a file-key file, by the same rule; messages
// name the file as `name` says (quoted, or "standard input").
bool file_key_from_bytes(std::string_view bytes, const std::string &name,
                         keldra::SecretString &file_key, std::string &error);

} // namespace keyfile

#endif // KELDRA_KEYFILE_FILE_KEY_SETTING_H
