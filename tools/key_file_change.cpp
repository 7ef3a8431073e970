// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_file_change.h"

#include "core/text_block.h"
#include "keyfile/container.h"
#include "tools/checked_output.h"

namespace keldra_keys {

// Replaces a key file in two steps that share one KeyFileChange. The first step locks, reads,
// decrypts and parses the present file; the second parses the new text, seals it if asked and
// hands it to the install. The second relies on the name, the old keys and the encrypted flag that
// the first fills in, so it may run only after the first returned EXIT_OK.
int begin_change(const KeyFileOptions &options, KeyFileChange &change) {
  // The lock first, then the file read under it: no other keldra-keys can
  // change it between this read and the rename.
  if (const int status =
          change.file.begin(options.filename, keldra::MAX_KEY_FILE_SIZE);
      status != EXIT_OK)
    return status;
  const std::string &name = change.file.name();
  if (!change.file.exists())
    return misused("there is no key file '" + name + "'");
  KeyFileText &current = change.current;
  std::string error;
  if (!read_key_file_fd(change.file.existing_fd(), name, current, error))
    return refuse(error);
  // An oversized file counts as a successful read with its bytes left out, so it has to be caught
  // here, before a key is asked for or an empty text is parsed.
  if (current.too_large)
    return refuse(too_large_message(current) + "; nothing was written");
  if (!current.encrypted && options.filekey.given())
    return refuse("'" + name + "' is not encrypted and takes no file key; "
                  "nothing was written");
  if (!obtain_file_key(options.filekey, "'" + name + "'", current.encrypted,
                       false, current.file_key, error))
    return refuse_as(current.file_key.usage_error(), error);
  if (!open_key_file_text(current.file_key.key().view(), current, error))
    return refuse(error);
  if (!parse_key_text(current.text.view(), name, change.keys, true))
    return refuse("'" + name + "' is not a key file the server accepts; "
                  "nothing was written");
  return EXIT_OK;
}

int finish_change(KeyFileChange &change, std::string_view text,
                  const FileKey &key, bool encrypted,
                  const KeyFileOptions &options) {
  const std::string &name = change.file.name();
  keldra::KeyStore expected;
  if (!parse_key_text(text, name, expected, true))
    return refuse("the server would refuse the new text; '" + name +
                  "' is unchanged");
  std::string sealed;
  if (encrypted && !keyfile::seal_container_fresh(text, key.key().view(),
                                                  sealed))
    return refuse("the random source failed; '" + name + "' is unchanged");
  // A view, not a copy: it points into `sealed` or the caller's `text`, and both outlive the
  // install below. The size check then judges the bytes to be stored, not the text inside a
  // container.
  const std::string_view bytes = encrypted ? std::string_view(sealed) : text;
  std::string why;
  if (!fits_the_server(bytes, why))
    return refuse(why + "; '" + name + "' is unchanged");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = true;
  plan.key_file = true;
  plan.key = &key;
  plan.expected = &expected;
  plan.old_keys = &change.keys;
  plan.plugin = options.plugin;
  plan.algorithm = options.algorithm;
  // Set only when a plain file becomes a container; a file that was encrypted already, or stays
  // plain, leaves this at its default.
  if (encrypted && !change.current.encrypted)
    plan.seal_plain_backups = &key;
  return change.file.install(plan);
}

} // namespace keldra_keys
