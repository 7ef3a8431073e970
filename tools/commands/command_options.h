// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What every command's own file sets up its options with: the checks of
// their values, which say in words what is wrong, and the options that
// several commands share, with the placeholders people read in --help
// (FILE, N, USER[:GROUP], DAYS, ID, TEXT). And the run a command's set-up
// gives back, for main() to call once every option is parsed.
#ifndef KELDRA_TOOLS_COMMANDS_COMMAND_OPTIONS_H
#define KELDRA_TOOLS_COMMANDS_COMMAND_OPTIONS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "tools/change/change_context.h"
#include "tools/check/check_findings.h"
#include "tools/filekey/file_key_sources.h"
#include "tools/keytext/key_file_options.h"

namespace keldra_keys {

// A command, its options parsed: its exit status.
using CommandRun = std::function<int(ChangeContext &)>;

// Checks of a value, each saying what is wrong with it. Those of numbers
// also write the number back in plain decimal, and so are given to an
// option with ->transform(), which keeps what they write.
CLI::Validator an_owner();           // USER, USER: or USER:GROUP there is
CLI::Validator a_user();             // a user there is
CLI::Validator an_open_descriptor(); // a descriptor this process has open
CLI::Validator a_label();            // a label a comment line can hold
CLI::Validator an_id_list();         // "1-16,20"
CLI::Validator a_credential_name();  // a name systemd takes
CLI::Validator a_key_id();           // 1 to 4294967295
CLI::Validator key_bits();           // 128, 192 or 256
// A decimal number from `least` to `most`, said in words where it is not.
CLI::Validator a_number(unsigned long long least, unsigned long long most,
                        const std::string &what);
CLI::Validator one_of(const std::vector<std::string> &choices);

// --credential-name, for the credentials a command opens or seals.
void credential_name_option(CLI::App *command, std::string &name);
// The ways of giving a file key: --filekey, --filekey-file, --filekey-fd
// and --filekey-credential, their names after `prefix` ("new-") and their
// help naming `whose` key ("new "); --credential-name without a prefix.
void file_key_options(CLI::App *command, FileKeySource &source,
                      const std::string &prefix = "",
                      const std::string &whose = "");
void algorithm_option(CLI::App *command, std::string &algorithm);
void plugin_option(CLI::App *command, std::string &plugin);
// --filename, the file key, --algorithm and --plugin.
void key_file_options(CLI::App *command, KeyFileOptions &options);
// Those, and check's and list's own: --json, --strict, --server-user.
void report_options(CLI::App *command, FindingsRequest &options);
// --out for `what`, --force where `force` is given, and --owner.
void output_options(CLI::App *command, std::string &out, bool *force,
                    std::string &owner, const std::string &what);
// What encrypt and decrypt both take: the key file to read and the one to
// write, and the file key of the encrypted one.
struct ConversionOptions {
  std::string in, out;
  FileKeySource filekey;
  bool force = false;
  std::string owner;
  std::string plugin;
};
void conversion_options(CLI::App *command, ConversionOptions &options);

// Keys and file keys reach a terminal only when asked for.
void to_terminal_flag(CLI::App *command, bool &to_terminal,
                      const std::string &what);
void yes_flag(CLI::App *command, bool &yes, const std::string &help);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_COMMAND_OPTIONS_H
