// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// generate-filekey: a strong new file key, in a file-key file or sealed as
// a systemd credential; never over an existing file, which may be all that
// opens an encrypted key file.
#include <memory>
#include <unistd.h>

#include "tools/change/file_key_output.h"
#include "tools/commands/command_options.h"
#include "tools/filekey/system_credential.h"
#include "tools/keytext/key_generation.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct FileKeyOutOptions {
  std::string out;            // "-" for standard output; empty: the same
  std::string credential_out; // a systemd encrypted credential instead
  std::string credential_name = DEFAULT_CREDENTIAL_NAME;
  bool to_terminal = false;   // standard output may be a terminal
  std::string owner;
  bool force = false; // refused: a file key is never replaced
};

// A new file key sealed as a systemd credential: the plain key lives in
// wiping memory and in the pipe to systemd-creds, nowhere else.
int seal_new_file_key(const FileKeyOutOptions &options) {
  std::string error;
  if (!valid_credential_name(options.credential_name, error))
    return misused("--credential-name: " + error);
  keldra::SecretString key;
  if (!new_file_key(key))
    return refuse("the random source failed; nothing was written");
  std::string sealed;
  const SaidNotices notices;
  if (!seal_credential(key.view(), options.credential_name, sealed, error,
                       notices))
    return refuse(error + "; nothing was written");
  const Output output{options.credential_out, false, options.owner, ""};
  const Outcome written =
      write_file_key(output, sealed, FileKeyReader::systemd, notices);
  if (written.ok() && options.credential_out != "-")
    say("sealed a new file key in '" + options.credential_out +
        "' as the credential " + options.credential_name +
        "; keldra-keys systemd-unit makes the drop-in that loads it");
  return said(written);
}

int run_generate_filekey(const FileKeyOutOptions &options) {
  if (options.force)
    return refuse("generate-filekey never replaces a file key, which may be "
                  "all that opens an encrypted key file; to give a key file "
                  "a new file key, use rekey");
  if (!options.credential_out.empty())
    return seal_new_file_key(options);
  if ((options.out.empty() || options.out == "-") && isatty(STDOUT_FILENO) &&
      !options.to_terminal)
    return refuse("the new file key would be shown on the terminal; give "
                  "--out a file, send the output elsewhere, or ask for it "
                  "with --to-terminal");
  keldra::SecretString key;
  if (!new_file_key(key))
    return refuse("the random source failed; nothing was written");
  const Output output{options.out.empty() ? "-" : options.out, false,
                      options.owner, ""};
  return said(
      write_file_key(output, key.view(), FileKeyReader::server, SaidNotices()));
}

} // namespace

CommandRun set_up_generate_filekey(CLI::App &command) {
  auto options = std::make_shared<FileKeyOutOptions>();
  output_options(&command, options->out, nullptr, options->owner,
                 "file-key file");
  command
      .add_option("--credential-out", options->credential_out,
                  "Seal the new file key straight into this systemd "
                  "encrypted credential instead, with systemd-creds; the "
                  "plain key touches no disk (- for standard output)")
      ->type_name("FILE")
      ->excludes(command.get_option("--out"));
  credential_name_option(&command, options->credential_name);
  to_terminal_flag(&command, options->to_terminal, "the file key");
  command.add_flag("--force", options->force,
                   "Refused: a file key that opens a key file is never "
                   "replaced (see rekey)");
  return [options](ChangeContext &) { return run_generate_filekey(*options); };
}

} // namespace keldra_keys
