// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// decrypt: an encrypted key file's text, written plain where the person
// asked for it, once the server would accept it.
#include <memory>
#include <unistd.h>

#include "keyfile/container.h"
#include "tools/change/key_file_output.h"
#include "tools/commands/command_options.h"
#include "tools/keytext/key_file_input.h"
#include "tools/keytext/key_file_text.h"
#include "tools/text/exit_status.h"
#include "tools/text/shown_names.h"

namespace keldra_keys {

namespace {

struct DecryptOptions {
  ConversionOptions io;
  bool to_terminal = false; // standard output may be a terminal
};

// Every refusal here returns before write_key_file(), the one step that writes the output, so a
// failure up to there leaves it as it was.
int run_decrypt(const DecryptOptions &options, ChangeContext &context) {
  const ConversionOptions &io = options.io;
  keldra::SecretString bytes;
  if (Outcome read = read_key_file_input(io.in, io.filekey, bytes);
      !read.ok())
    return said(read);
  const std::string input = shown_path(io.in);
  if (!keyfile::is_container(bytes.view()))
    return refuse(input + " is not an encrypted key file");
  // Tested before the file key is obtained, so that nobody types a key only to be refused. Output
  // sent to a pipe or a file passes, since isatty() is then 0.
  if (io.out == "-" && isatty(STDOUT_FILENO) && !options.to_terminal)
    return refuse("the decrypted keys would be shown on the terminal; give "
                  "--out a file, send the output elsewhere, or ask for it "
                  "with --to-terminal");
  const SaidNotices notices;
  FileKey key;
  std::string error;
  if (!obtain_file_key(io.filekey, FileKeyRequest{input, WhenNotGiven::ask},
                       key, error, notices))
    return refuse_as(key.usage_error(), error);
  // No result means the container did not open, with no reason given, hence the question in the
  // message. The parse below is a second test: text that opened but is no key file stops there.
  auto text = keyfile::open_container(bytes.view(), key.key().view());
  if (!text)
    return refuse("can't decrypt " + input + ": wrong file key?");
  keldra::KeyStore expected;
  const ParsedKeys parsed = parse_key_text(text->view(), io.in, expected);
  notices.reports(parsed.reports);
  if (!parsed.accepted)
    return refuse("the decrypted text is not a key file the server accepts; "
                  "nothing was written");
  const Output output{io.out, io.force, io.owner, io.plugin};
  // The empty FileKey() goes with plain text; run_encrypt() hands over its real key at this place,
  // beside sealed bytes.
  return said(write_key_file(output, text->view(), FileKey(), expected,
                             context, notices));
}

} // namespace

CommandRun set_up_decrypt(CLI::App &command) {
  // CLI11 fills these fields while parsing, after this function has returned, so they can't be
  // locals. The copy of the pointer in the lambda keeps them alive until the command runs.
  auto options = std::make_shared<DecryptOptions>();
  conversion_options(&command, options->io);
  to_terminal_flag(&command, options->to_terminal, "the keys");
  return [options](ChangeContext &context) {
    return run_decrypt(*options, context);
  };
}

} // namespace keldra_keys
