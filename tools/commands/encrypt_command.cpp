// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// encrypt: a plain key file sealed in the salted AES-256-CBC container the
// plugin reads, once the server would accept its text.
#include <memory>

#include "keyfile/container.h"
#include "tools/change/key_file_output.h"
#include "tools/commands/command_options.h"
#include "tools/keytext/key_file_input.h"
#include "tools/keytext/key_file_text.h"
#include "tools/text/exit_status.h"
#include "tools/text/shown_names.h"

namespace keldra_keys {

namespace {

int run_encrypt(const ConversionOptions &options, ChangeContext &context) {
  keldra::SecretString text;
  if (Outcome read = read_key_file_input(options.in, options.filekey, text);
      !read.ok())
    return said(read);
  const std::string input = shown_path(options.in);
  // Comes before the parse, so that an encrypted file gets this reason and not complaints about
  // unreadable key lines.
  if (keyfile::is_container(text.view()))
    return refuse(input + " is encrypted already; the server would not read "
                  "it encrypted twice. Nothing was written");
  // The text must be a key file the server accepts before it is sealed.
  const SaidNotices notices;
  // Filled from the plain text while it is at hand, and passed to write_key_file() beside the
  // sealed bytes, so both must come from the same text.
  keldra::KeyStore expected;
  const ParsedKeys parsed = parse_key_text(text.view(), options.in, expected);
  notices.reports(parsed.reports);
  if (!parsed.accepted)
    return refuse(input + " is not a key file the server accepts; nothing "
                  "was written");
  FileKey key;
  std::string error;
  // A new key is typed twice because a slip would seal the file under a key nobody knows. Decrypt
  // asks in the ordinary way, as a slip there only fails to open the file.
  const FileKeyRequest request{"the new " + options.out, WhenNotGiven::ask,
                               Typed::twice};
  if (!obtain_file_key(options.filekey, request, key, error, notices))
    return refuse_as(key.usage_error(), error);
  // An empty or short key draws a warning only, and sealing goes on with it. Empty is tested first
  // to get its own wording.
  if (key.empty())
    say_warning("the file key is empty");
  else if (!key.strong())
    say_warning("the file key is " + std::to_string(key.key().view().size()) +
                " bytes; with fewer than " + std::to_string(STRONG_FILE_KEY) +
                " it can be guessed (generate-filekey makes a strong one)");
  // Holds ciphertext only, so an ordinary string does here, while the plain text stays in a
  // SecretString.
  std::string sealed;
  // Sealing needs random bytes, so it can fail even when the text and the key are good; nothing
  // has been written by then.
  if (!keyfile::seal_container_fresh(text.view(), key.key().view(), sealed))
    return refuse("the random source failed; nothing was written");
  const Output output{options.out, options.force, options.owner,
                      options.plugin};
  return said(write_key_file(output, sealed, key, expected, context, notices));
}

} // namespace

CommandRun set_up_encrypt(CLI::App &command) {
  // Shared with the returned lambda, since parsing writes to these fields after this function
  // ends.
  auto options = std::make_shared<ConversionOptions>();
  conversion_options(&command, *options);
  return [options](ChangeContext &context) {
    return run_encrypt(*options, context);
  };
}

} // namespace keldra_keys
