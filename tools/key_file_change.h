// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A change of an existing key file: the file locked, read again under the
// lock and parsed as the plugin parses it; then the new text sealed as the
// old one was (or as asked), checked through keldra.so and put in the old
// one's place, with its owner and mode, as one transaction (file_change.h).
#ifndef KELDRA_TOOLS_KEY_FILE_CHANGE_H
#define KELDRA_TOOLS_KEY_FILE_CHANGE_H

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/key_file_text.h"

namespace keldra_keys {

struct KeyFileChange {
  FileChange file;
  KeyFileText current;
  keldra::KeyStore keys; // what the file serves now
};

// Locks and reads the key file of `options`; EXIT_OK to go on, or the exit
// status of a refusal that has been said.
int begin_change(const KeyFileOptions &options, KeyFileChange &change);

// Puts `text` in the file's place: sealed under `key` with a fresh salt when
// `encrypted`, else plain; only when it loads and serves exactly the keys
// that the text holds. The exit status, every refusal said.
int finish_change(KeyFileChange &change, std::string_view text,
                  const FileKey &key, bool encrypted,
                  const KeyFileOptions &options);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEY_FILE_CHANGE_H
