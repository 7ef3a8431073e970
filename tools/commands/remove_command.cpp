// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// remove: a key retired for good, after a yes: data under it can never be
// read again, and its id is never given to another key.
#include <cstdint>
#include <memory>

#include "tools/change/key_file_change.h"
#include "tools/commands/command_options.h"
#include "tools/commands/confirmation.h"
#include "tools/keytext/key_retirement.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct RemoveOptions {
  KeyFileOptions file;
  uint32_t id = 0;
  bool yes = false;
};

int run_remove(const RemoveOptions &options, ChangeContext &context) {
  if (options.id == keldra::SYSTEM_KEY_ID)
    return refuse("key 1 is the system key, which the server needs to start; "
                  "it is never removed");
  const SaidNotices notices;
  KeyFileChange change;
  if (Outcome begun = begin_change(options.file, change, notices); !begun.ok())
    return said(begun);
  const std::string &target = change.file.name();
  if (!change.keys.is_present(options.id))
    return misused("'" + target + "' has no key " +
                   std::to_string(options.id) + "; nothing was written");
  // Every line of the id goes: with only the last gone, an earlier one
  // would win again. A line in its place retires the id for good.
  const keldra::SecretString text =
      retire_key(change.current.text.view(), options.id);
  if (!agreed_to({"data encrypted under key " + std::to_string(options.id) +
                  " can never be read again once the key is removed from '" +
                  target + "'"},
                 options.yes))
    return EXIT_REFUSED;
  const Outcome finished = finish_change(
      change, as_before(change, text.view()), options.file, context, notices);
  if (finished.ok())
    say("removed key " + std::to_string(options.id) + " from '" + target +
        "'");
  return said(finished);
}

} // namespace

CommandRun set_up_remove(CLI::App &command) {
  auto options = std::make_shared<RemoveOptions>();
  key_file_options(&command, options->file);
  command.add_option("--id", options->id, "The key to remove (never 1)")
      ->type_name("ID")
      ->required()
      ->transform(a_key_id());
  yes_flag(&command, options->yes, "Go on without asking");
  return [options](ChangeContext &context) {
    return run_remove(*options, context);
  };
}

} // namespace keldra_keys
