// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/checked_output.h"

#include <cstdio>

#include "core/text_block.h"
#include "keyfile/container.h"
#include "tools/commands.h"
#include "tools/file_change.h"

namespace keldra_keys {

// Puts finished bytes where the caller asked, standard output for "-" or else a path, and returns
// the tool's exit status. Both writers take the same road for a path: begin a FileChange, ask it
// whether the name is taken, fill an InstallPlan, and let install() do the writing, its status
// becoming theirs. For a key file the size rule comes before all of that, so one byte over
// MAX_KEY_FILE_SIZE ends with `why` and no change begun.
bool fits_the_server(std::string_view bytes, std::string &why) {
  if (bytes.size() <= keldra::MAX_KEY_FILE_SIZE)
    return true;
  why = "the key file would be " + std::to_string(bytes.size()) +
        " bytes, over the " + std::to_string(keldra::MAX_KEY_FILE_SIZE) +
        " the server reads";
  return false;
}

int write_key_file(const Output &output, std::string_view bytes,
                   const FileKey &key, const keldra::KeyStore &expected) {
  std::string why;
  if (!fits_the_server(bytes, why))
    return refuse(why + "; nothing was written");
  // Standard output has no name to replace and no owner to set, so `force` and `owner` play no
  // part on this road.
  if (output.path == "-")
    return write_checked_to_standard_output(bytes, key, expected,
                                            output.plugin);
  FileChange change;
  if (const int status = change.begin(output.path); status != EXIT_OK)
    return status;
  if (change.exists() && !output.force)
    return refuse("'" + change.name() +
                  "' exists; it is kept (--force replaces it)");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = output.force;
  plan.owner = output.owner;
  plan.key_file = true;
  // The plan only points at the caller's key and store, so both must live until install() has
  // returned.
  plan.key = &key;
  plan.expected = &expected;
  plan.plugin = output.plugin;
  // A plain file sealed in its own place leaves no plain backup.
  if (!key.empty() && keyfile::is_container(bytes))
    plan.seal_plain_backups = &key;
  return change.install(plan);
}

int write_file_key(const Output &output, std::string_view bytes,
                   bool server_reads) {
  if (output.path == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? EXIT_OK
                                    : refuse("can't write the output");
  }
  // A new file key is made only where no name is: the lock it takes is for
  // the folder's other writers, and leaves no lock file behind.
  FileChange change;
  if (const int status = change.begin(output.path, FileChange::REPLACE_LIMIT,
                                      keyfile::LockFile::removed);
      status != EXIT_OK)
    return status;
  // `output.force` is not read on this road, so even a caller that sets it gets the refusal.
  if (change.exists())
    return refuse("'" + change.name() + "' exists, and may be the file key "
                  "of an encrypted key file; generate-filekey never replaces "
                  "one (to give a key file a new file key: keldra-keys "
                  "rekey)");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.owner = output.owner;
  plan.server_reads = server_reads;
  return change.install(plan);
}

} // namespace keldra_keys
