// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A change of an existing key file: the file locked, read again under the
// lock and parsed as the plugin parses it, once; then the new text sealed
// as the old one was (or as asked), checked through keldra.so and put in
// the old one's place, with its owner and mode, as one transaction
// (file_transaction.h, with the steps of key_file_steps.h).
#ifndef KELDRA_TOOLS_CHANGE_KEY_FILE_CHANGE_H
#define KELDRA_TOOLS_CHANGE_KEY_FILE_CHANGE_H

#include <string_view>

#include "core/key_store.h"
#include "tools/change/change_context.h"
#include "tools/change/file_transaction.h"
#include "tools/keytext/key_file_options.h"
#include "tools/keytext/key_file_text.h"
#include "tools/text/notices.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

struct KeyFileChange {
  FileTransaction file;
  KeyFileText current;
  keldra::KeyStore keys; // what the file serves now
  // After finish_change(): whether plain backups were sealed under the new
  // file key, the change made or not.
  bool sealed_backups = false;
};

// Locks and reads the key file of `options`.
Outcome begin_change(const KeyFileOptions &options, KeyFileChange &change,
                     const Notices &notices);
// The same at a spot walked already, under its folder's lock (rekey).
Outcome begin_change_locked(safefile::PathSpot spot, safefile::FolderLock lock,
                            const KeyFileOptions &options,
                            KeyFileChange &change, const Notices &notices);

// What goes in the key file's place.
enum class Sealing { plain, sealed };
struct NewKeyText {
  std::string_view text;
  const FileKey *key; // what it is sealed under, and checked with
  Sealing sealing;
  // The keys the text holds, where the caller knows them without reading
  // it again; else the text is parsed.
  const keldra::KeyStore *keys = nullptr;
};

// The new text as the old one was kept: under its own file key, sealed
// where it was.
NewKeyText as_before(const KeyFileChange &change, std::string_view text);

// Puts the new text in the file's place, sealed under its key with a fresh
// salt or plain; only when it loads and serves exactly the keys the text
// holds.
Outcome finish_change(KeyFileChange &change, const NewKeyText &next,
                      const KeyFileOptions &options, ChangeContext &context,
                      const Notices &notices);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_KEY_FILE_CHANGE_H
