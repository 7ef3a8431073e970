// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// generate and generate-filekey: new random keys and file keys.
#include <unistd.h>

#include "core/text_block.h"
#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/key_metadata.h"
#include "tools/key_generation.h"
#include "tools/system_credential.h"

namespace keldra_keys {

int run_generate(const GenerateOptions &options) {
  std::vector<IdRange> ranges;
  std::string error;
  if (!parse_id_ranges(options.ids, ranges, error)) {
    say("--ids: " + error);
    return EXIT_USAGE;
  }
  if (!valid_label(options.label, error)) {
    say("--label: " + error);
    return EXIT_USAGE;
  }
  if (ranges.front().first != 1)
    return refuse("the ids lack the system key, id 1, without which the "
                  "server does not start; nothing was written");
  // Keys go to a terminal only when asked for, as decrypt's do.
  if ((options.out.empty() || options.out == "-") && isatty(STDOUT_FILENO) &&
      !options.to_terminal)
    return refuse("the new keys would be shown on the terminal; give --out a "
                  "file, send the output elsewhere, or ask for it with "
                  "--to-terminal");
  // The size first, line by line as they would be written, stopping
  // once past what the server reads: no key is made for a file too large.
  const std::string header = generated_header();
  uint64_t size = header.size();
  for (const IdRange &r : ranges)
    for (uint64_t id = r.first;
         id <= r.last && size <= keldra::MAX_KEY_FILE_SIZE; ++id)
      size += metadata_line(static_cast<uint32_t>(id), options.label).size() +
              std::to_string(id).size() + 2 + options.bits / 4;
  if (size > keldra::MAX_KEY_FILE_SIZE)
    return refuse("the " + std::to_string(id_count(ranges)) + " keys of --ids " +
                  "would make a key file over the " +
                  std::to_string(keldra::MAX_KEY_FILE_SIZE) +
                  " bytes the server reads; nothing was written");
  // The text lives in wiping memory throughout: each growth wipes the
  // block it leaves.
  keyfile::SecretString text(header);
  text.value().reserve(size);
  keyfile::SecretString line;
  for (const IdRange &r : ranges)
    for (uint64_t id = r.first; id <= r.last; ++id) {
      if (!key_line(static_cast<uint32_t>(id), options.bits, line))
        return refuse("the random source failed; nothing was written");
      text.value() += metadata_line(static_cast<uint32_t>(id), options.label);
      text.value() += line.value();
    }
  keldra::KeyStore expected;
  if (!parse_key_text(text.view(), "the generated text", expected, true))
    return EXIT_REFUSED;
  const std::string out = options.out.empty() ? "-" : options.out;
  Output output{out, options.force, options.owner, options.plugin};
  return write_key_file(output, text.view(), FileKey(), expected);
}

namespace {

// A new file key sealed as a systemd credential: the plain key lives in
// wiping memory and in the pipe to systemd-creds, nowhere else.
int seal_new_file_key(const FileKeyOutOptions &options) {
  std::string error;
  if (!valid_credential_name(options.credential_name, error)) {
    say("--credential-name: " + error);
    return EXIT_USAGE;
  }
  keyfile::SecretString key;
  if (!random_hex(32, key))
    return refuse("the random source failed; nothing was written");
  key.value() += '\n';
  std::string sealed;
  if (!seal_credential(key.view(), options.credential_name, sealed, error))
    return refuse(error + "; nothing was written");
  Output output{options.credential_out, false, options.owner, ""};
  const int status = write_file_key(output, sealed, false);
  if (status == EXIT_OK && options.credential_out != "-")
    say("sealed a new file key in '" + options.credential_out +
        "' as the credential " + options.credential_name +
        "; keldra-keys systemd-unit makes the drop-in that loads it");
  return status;
}

} // namespace

int run_generate_filekey(const FileKeyOutOptions &options) {
  if (!options.credential_out.empty())
    return seal_new_file_key(options);
  if ((options.out.empty() || options.out == "-") && isatty(STDOUT_FILENO) &&
      !options.to_terminal)
    return refuse("the new file key would be shown on the terminal; give "
                  "--out a file, send the output elsewhere, or ask for it "
                  "with --to-terminal");
  keyfile::SecretString key;
  if (!random_hex(32, key))
    return refuse("the random source failed; nothing was written");
  key.value() += '\n';
  Output output{options.out.empty() ? "-" : options.out, false, options.owner,
                ""};
  return write_file_key(output, key.view());
}

} // namespace keldra_keys
