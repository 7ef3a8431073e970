// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// generate: a key file of new random keys, the system key among them,
// written only when keldra.so serves every one of them.
#include <memory>
#include <unistd.h>

#include "core/text_block.h"
#include "tools/change/key_file_output.h"
#include "tools/commands/command_options.h"
#include "tools/keytext/key_file_text.h"
#include "tools/keytext/key_generation.h"
#include "tools/keytext/key_metadata.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct GenerateOptions {
  std::string ids;
  unsigned int bits = 256;
  std::string label;  // what the keys are for, in their comment lines
  std::string out;    // "-" for standard output; empty: the same
  bool force = false;
  bool to_terminal = false; // standard output may be a terminal
  std::string owner;
  std::string plugin;
};

// The size of the file the ranges make, line by line as they would be
// written, counted only until it is past what the server reads.
uint64_t text_size(const std::vector<IdRange> &ranges,
                   const GenerateOptions &options, size_t header) {
  uint64_t size = header;
  for (const IdRange &r : ranges)
    for (uint64_t id = r.first;
         id <= r.last && size <= keldra::MAX_KEY_FILE_SIZE; ++id)
      size += metadata_line(static_cast<uint32_t>(id), options.label).size() +
              std::to_string(id).size() + 2 + options.bits / 4;
  return size;
}

int run_generate(const GenerateOptions &options, ChangeContext &context) {
  std::vector<IdRange> ranges;
  std::string error;
  if (!parse_id_ranges(options.ids, ranges, error))
    return misused("--ids: " + error);
  if (!valid_label(options.label, error))
    return misused("--label: " + error);
  if (ranges.front().first != 1)
    return refuse("the ids lack the system key, id 1, without which the "
                  "server does not start; nothing was written");
  // Keys go to a terminal only when asked for, as decrypt's do.
  if ((options.out.empty() || options.out == "-") && isatty(STDOUT_FILENO) &&
      !options.to_terminal)
    return refuse("the new keys would be shown on the terminal; give --out a "
                  "file, send the output elsewhere, or ask for it with "
                  "--to-terminal");
  // The size first: no key is made for a file too large.
  const std::string header = generated_header();
  const uint64_t size = text_size(ranges, options, header.size());
  if (size > keldra::MAX_KEY_FILE_SIZE)
    return refuse("the " + std::to_string(id_count(ranges)) + " keys of --ids " +
                  "would make a key file over the " +
                  std::to_string(keldra::MAX_KEY_FILE_SIZE) +
                  " bytes the server reads; nothing was written");
  // The text lives in wiping memory throughout: each growth wipes the
  // block it leaves.
  keldra::SecretString text(header);
  text.value().reserve(size);
  keldra::SecretString line;
  for (const IdRange &r : ranges)
    for (uint64_t id = r.first; id <= r.last; ++id) {
      if (!key_line(static_cast<uint32_t>(id), options.bits, line))
        return refuse("the random source failed; nothing was written");
      text.value() += metadata_line(static_cast<uint32_t>(id), options.label);
      text.value() += line.value();
    }
  keldra::KeyStore expected;
  const SaidNotices notices;
  const ParsedKeys parsed =
      parse_key_text(text.view(), "the generated text", expected);
  notices.reports(parsed.reports);
  if (!parsed.accepted)
    return EXIT_REFUSED;
  const std::string out = options.out.empty() ? "-" : options.out;
  const Output output{out, options.force, options.owner, options.plugin};
  return said(write_key_file(output, text.view(), FileKey(), expected,
                             context, notices));
}

} // namespace

CommandRun set_up_generate(CLI::App &command) {
  auto options = std::make_shared<GenerateOptions>();
  command.add_option("--ids", options->ids, "Key ids, as 1-16,20")
      ->type_name("LIST")
      ->required()
      ->check(an_id_list());
  command.add_option("--bits", options->bits, "Key length (default: 256)")
      ->type_name("128|192|256")
      ->check(key_bits());
  output_options(&command, options->out, &options->force, options->owner,
                 "key file");
  command
      .add_option("--label", options->label,
                  "What the keys are for, kept in their comment lines")
      ->type_name("TEXT")
      ->check(a_label());
  plugin_option(&command, options->plugin);
  to_terminal_flag(&command, options->to_terminal, "the keys");
  return [options](ChangeContext &context) {
    return run_generate(*options, context);
  };
}

} // namespace keldra_keys
