// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/key_file_output.h"

#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "keyfile/container.h"
#include "safefile/path_walk.h"
#include "tools/change/file_transaction.h"
#include "tools/change/key_file_steps.h"
#include "tools/keytext/key_file_text.h"
#include "tools/keytext/plugin_verdict.h"

namespace keldra_keys {

namespace {

// Checked from memory alone: the plaintext never touches a disk.
Outcome write_to_standard_output(std::string_view bytes, const FileKey &key,
                                 const keldra::KeyStore &expected,
                                 const std::string &plugin,
                                 const Notices &notices) {
  keldra::UniqueFd memory(memfd_create("keldra-key-file", MFD_CLOEXEC));
  // A short write counts as a failure: if 600 of 1000 bytes were taken, the check would run on a
  // cut-off file.
  if (!memory.valid() ||
      ::write(memory.get(), bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size()))
    return Outcome::refused("can't hold the key file in memory for its "
                            "check");
  LoadSettings settings;
  settings.plugin = plugin;
  // The check loads by file name, so `memory` has to stay open until it returns.
  settings.filename = safefile::descriptor_path(memory.get());
  settings.shown = "standard output";
  settings.filekey = key.setting();
  const ServedCheck served = check_serves_exactly(settings, expected);
  if (!served.outcome.failure.empty())
    notices.note(served.outcome.failure);
  notices.reports(served.outcome.log_lines);
  if (!served.served)
    return Outcome::refused(served.why + "; nothing was written");
  // The first bytes leave only after the check has passed, so a refusal above gives a reader of
  // the pipe nothing.
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0
             ? Outcome::done()
             : Outcome::refused("can't write the output");
}

} // namespace

Outcome write_key_file(const Output &output, std::string_view bytes,
                       const FileKey &key, const keldra::KeyStore &expected,
                       ChangeContext &context, const Notices &notices) {
  std::string why;
  if (!fits_the_server(bytes, why))
    return Outcome::refused(why + "; nothing was written");
  // Only the exact path "-" means standard output; a file of that name is reached as "./-".
  // `force` and `owner` play no part on this branch.
  if (output.path == "-")
    return write_to_standard_output(bytes, key, expected, output.plugin,
                                    notices);
  FileTransaction change;
  // Uses the default limit of 64 MiB, not the one for key files, so a 2 MiB file at the name can
  // still be replaced although the server would not read it.
  if (Outcome begun = change.begin(output.path, notices); !begun.ok())
    return begun;
  // Asked only after begin(), so the answer holds under the folder's lock, and nothing has been
  // staged yet.
  if (change.exists() && !output.force)
    return Outcome::refused("'" + change.name() +
                            "' exists; it is kept (--force replaces it)");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = output.force;
  plan.owner = output.owner;
  KeyFilePlan key_plan;
  key_plan.key = &key;
  key_plan.expected = &expected;
  key_plan.plugin = output.plugin;
  // A plain file sealed in its own place leaves no plain backup.
  if (!key.empty() && keyfile::is_container(bytes))
    key_plan.seal_plain_backups = &key;
  KeyFileSteps steps(change, key_plan, context, notices);
  return change.install(plan, &steps, notices);
}

} // namespace keldra_keys
