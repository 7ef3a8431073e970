// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// add: one new random key in an existing key file, keeping its encryption,
// its owner and its mode.
#include <cstdio>

#include "tools/commands.h"
#include "tools/key_file_change.h"
#include "tools/key_metadata.h"
#include "tools/key_generation.h"

namespace keldra_keys {

// The change is built in memory: begin_change fills `change`, the text gets its two new lines, and
// finish_change writes it with the same file key and encryption state. Each return before
// finish_change leaves the file as it was.
int run_add(const AddOptions &options) {
  std::string error;
  if (!valid_label(options.label, error)) {
    say("--label: " + error);
    return EXIT_USAGE;
  }
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const keldra::KeyStore &keys = change.keys;
  uint32_t id = options.id;
  if (id == 0) {
    // The last entry is taken as the largest id, so the store must be in id order and not empty.
    // Ids 1, 2 and 7 give 8; at 4294967295 adding one would wrap to 0, hence the refusal.
    const uint32_t largest = (keys.end() - 1)->id;
    if (largest == 0xFFFFFFFFu)
      return refuse("the largest key id, 4294967295, is taken; give a free "
                    "one with --id; nothing was written");
    id = largest + 1;
  } else if (keys.is_present(id)) {
    return refuse("key id " + std::to_string(id) +
                  " is in the file already; a key is never replaced by add");
  }

  keyfile::SecretString line;
  if (!key_line(id, options.bits, line))
    return refuse("the random source failed");
  keyfile::SecureString &text = change.current.text.value();
  // Without this a last line that lacks its newline would run into the comment line.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  // The comment line goes directly before its key.
  text += metadata_line(id, options.label);
  text += line.value();
  // A line after a NUL would be written and never read.
  keldra::KeyStore after;
  if (!parse_key_text(text, change.file.name(), after, false) ||
      !after.is_present(id))
    return refuse("the new key would not be read by the server; nothing was "
                  "written");

  const int status = finish_change(change, text, change.current.file_key,
                                   change.current.encrypted, options.file);
  if (status == EXIT_OK)
    say("added key " + std::to_string(id) + " (" +
        std::to_string(options.bits) + " bits) to '" + change.file.name() +
        "'");
  return status;
}

} // namespace keldra_keys
