// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/file_key_output.h"

#include <cstdio>

#include "tools/change/file_transaction.h"

namespace keldra_keys {

Outcome write_file_key(const Output &output, std::string_view bytes,
                       FileKeyReader reader, const Notices &notices) {
  if (output.path == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0
               ? Outcome::done()
               : Outcome::refused("can't write the output");
  }
  // A new file key is made only where no name is: the lock it takes is for
  // the folder's other writers, and leaves no lock file behind.
  FileTransaction change;
  if (Outcome begun = change.begin(output.path, notices,
                                   FileTransaction::REPLACE_LIMIT,
                                   safefile::LockFile::removed);
      !begun.ok())
    return begun;
  if (change.exists())
    return Outcome::refused(
        "'" + change.name() + "' exists, and may be the file key of an "
        "encrypted key file; generate-filekey never replaces one (to give a "
        "key file a new file key: keldra-keys rekey)");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.owner = output.owner;
  plan.server_reads = reader == FileKeyReader::server;
  return change.install(plan, nullptr, notices);
}

} // namespace keldra_keys
