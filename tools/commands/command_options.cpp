// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/commands/command_options.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <pwd.h>

#include "safefile/owners.h"
#include "tools/filekey/system_credential.h"
#include "tools/keytext/key_generation.h"
#include "tools/keytext/key_metadata.h"

namespace keldra_keys {

namespace {

// A check whose only words are its errors: the placeholder says the rest.
CLI::Validator checked(std::function<std::string(const std::string &)> check) {
  // An empty string from `check` accepts the value, and other text is the error shown. The empty
  // second argument is the validator's description, which leaves --help with nothing to add.
  // `check` sees the value as const, so it can't change what the option stores.
  return CLI::Validator(
      [check](std::string &value) { return check(value); }, "");
}

// The same for a number of decimal digits, which it then writes back
// without its leading zeros: the parser reads "010" as octal 8, and would
// take key 8 for the key 10 that was named.
CLI::Validator checked_decimal(
    std::function<std::string(const std::string &)> check) {
  // An option has to take this through transform(): check() would test the value but drop the
  // rewritten text.
  return CLI::Validator(
      [check](std::string &value) {
        std::string why = check(value);
        // "010" loses one character and becomes "10". For "000" there is no other digit to find,
        // so the limit of size() - 1 leaves a single "0" instead of an empty value.
        if (why.empty())
          value.erase(0, std::min(value.find_first_not_of('0'),
                                  value.size() - 1));
        return why;
      },
      "");
}

} // namespace

// The parsed owner is dropped: this only finds a mistake while the command line is read, and the
// option keeps the text as typed.
CLI::Validator an_owner() {
  return checked([](const std::string &value) {
    safefile::Owner owner;
    safefile::Error error;
    return safefile::parse_owner(value, owner, error) ? "" : error.message;
  });
}

CLI::Validator a_user() {
  return checked([](const std::string &value) -> std::string {
    // Looks the value up as a name, so a numeric id such as 1000 passes only where a user is
    // called that.
    return getpwnam(value.c_str()) != nullptr ? ""
                                              : "there is no user '" + value +
                                                    "'";
  });
}

CLI::Validator an_open_descriptor() {
  return checked_decimal([](const std::string &value) -> std::string {
    // Stays -1 when stol throws, on text without a number or one too large for a long, and so
    // falls into the refusal below.
    long fd = -1;
    try {
      fd = std::stol(value);
    } catch (...) {
    }
    // stol stops at the first character it can't use and allows a sign or spaces in front, so "7x"
    // and "+7" both give 7; the search for other characters refuses them. The INT_MAX limit keeps
    // the cast below from changing the number.
    if (fd < 0 || fd > INT_MAX || value.find_first_not_of("0123456789") !=
                                      std::string::npos)
      return "'" + value + "' is no file descriptor (0 to " +
             std::to_string(INT_MAX) + ")";
    // F_GETFD only reads the descriptor's flags and consumes nothing from it, so a pipe still has
    // its whole content when the file key is read.
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0)
      return "descriptor " + value + " is not open";
    return "";
  });
}

CLI::Validator a_label() {
  return checked([](const std::string &value) {
    std::string error;
    return valid_label(value, error) ? "" : error;
  });
}

// Only the error matters here; the ranges are dropped and the option keeps the list as text.
CLI::Validator an_id_list() {
  return checked([](const std::string &value) {
    std::vector<IdRange> ranges;
    std::string error;
    return parse_id_ranges(value, ranges, error) ? "" : error;
  });
}

CLI::Validator a_credential_name() {
  return checked([](const std::string &value) {
    std::string error;
    return valid_credential_name(value, error) ? "" : error;
  });
}

// `name` is bound by reference, as in the other functions here that add options, so it must
// outlive the parsing. It keeps its earlier value when the option is not given.
void credential_name_option(CLI::App *command, std::string &name) {
  command
      ->add_option("--credential-name", name,
                   "The name sealed in the credentials of this command, as "
                   "LoadCredentialEncrypted=NAME:PATH gives it (default: " +
                       std::string(DEFAULT_CREDENTIAL_NAME) + ")")
      ->type_name("NAME")
      ->check(a_credential_name());
}

// A decimal number from `least` to `most`, said in words where it is not.
CLI::Validator a_number(unsigned long long least, unsigned long long most,
                        const std::string &what) {
  return checked_decimal([=](const std::string &value) -> std::string {
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so stoull can't
    // overflow or throw below. Leading zeros count towards the 19.
    const bool digits = !value.empty() && value.size() <= 19 &&
                        value.find_first_not_of("0123456789") ==
                            std::string::npos;
    const unsigned long long n = digits ? std::stoull(value) : 0;
    // `digits` is tested again because n is also 0 for text that is no number: where `least` is 0,
    // "abc" would otherwise pass as 0.
    if (digits && n >= least && n <= most)
      return "";
    return "'" + value + "' is no " + what + ": give a whole number from " +
           std::to_string(least) + " to " + std::to_string(most);
  });
}

// The comparison is exact, case included. The choices are copied into the validator, which runs
// long after the caller's list is gone.
CLI::Validator one_of(const std::vector<std::string> &choices) {
  return checked([=](const std::string &value) -> std::string {
    std::string all;
    for (const std::string &c : choices) {
      if (c == value)
        return "";
      // The last choice is known by its value, so it must not occur twice. For 128, 192 and 256,
      // the value "512" gives "'512' is none of 128, 192 or 256".
      all += (all.empty() ? "" : c == choices.back() ? " or " : ", ") + c;
    }
    return "'" + value + "' is none of " + all;
  });
}

// A key's id as the key file has it; 0 is no id.
CLI::Validator a_key_id() { return a_number(1, 4294967295u, "key id"); }

// Compared as text, not as a number, so "0256" is refused and no leading zero reaches the parser.
CLI::Validator key_bits() { return one_of({"128", "192", "256"}); }

// `prefix` goes between the dashes and the name: "new-" would give --new-filekey. `whose` is
// joined straight to "file key" in the help, so a word given there must bring its own space at the
// end.
void file_key_options(CLI::App *command, FileKeySource &source,
                      const std::string &prefix, const std::string &whose) {
  command
      ->add_option("--" + prefix + "filekey", source.filekey,
                   "The " + whose + "file key as the server's filekey "
                   "setting has it: FILE:PATH of a file that holds it, or "
                   "the key itself (which other users can see; avoid)")
      ->type_name("FILE:PATH|TEXT");
  command
      ->add_option("--" + prefix + "filekey-file", source.file,
                   "Read the " + whose + "file key from this file, or a pipe "
                   "named as /dev/fd/N (- for standard input)")
      ->type_name("FILE");
  command
      ->add_option("--" + prefix + "filekey-fd", source.fd,
                   "Read the " + whose + "file key from this open file "
                   "descriptor")
      ->type_name("N")
      ->transform(an_open_descriptor());
  command
      ->add_option("--" + prefix + "filekey-credential", source.credential,
                   "Open the " + whose + "file key from this systemd "
                   "encrypted credential, with systemd-creds (- for standard "
                   "input)")
      ->type_name("FILE");
  // CLI11 throws when one command gets the same option name twice. Only the call without a prefix
  // adds this option, so a command can take a second, prefixed file key.
  if (prefix.empty())
    credential_name_option(command, source.credential_name);
}

void algorithm_option(CLI::App *command, std::string &algorithm) {
  command
      ->add_option("--algorithm", algorithm,
                   "The server's encryption_algorithm (default: " +
                       std::string(DEFAULT_ALGORITHM) + ")")
      ->type_name("aes_cbc|aes_ctr")
      ->check(one_of({"aes_cbc", "aes_ctr"}));
}

void plugin_option(CLI::App *command, std::string &plugin) {
  command
      ->add_option("--plugin", plugin,
                   "The keldra.so to load (default: the one installed with "
                   "this tool)")
      ->type_name("FILE");
}

// Adds the file key options without a prefix, and so --credential-name too; a command that calls
// this must not add either again.
void key_file_options(CLI::App *command, KeyFileOptions &options) {
  command->add_option("--filename", options.filename, "The key file")
      ->type_name("FILE")
      ->required();
  file_key_options(command, options.filekey);
  algorithm_option(command, options.algorithm);
  plugin_option(command, options.plugin);
}

// Leaves out --max-age, which set_up_check adds to the same request.
void report_options(CLI::App *command, FindingsRequest &options) {
  key_file_options(command, options.file);
  command->add_flag("--json", options.json,
                    "Print one JSON object: ids, lengths, warnings, the "
                    "server's reports, and the reason on failure; never key "
                    "bytes");
  command->add_flag("--strict", options.strict, "Exit 1 on any warning");
  command
      ->add_option("--server-user", options.server_user,
                   "The user the server runs as, to check who owns the files")
      ->type_name("USER")
      ->check(a_user());
}

// --out is optional as added here; a command that needs it says so afterwards, as
// conversion_options does.
void output_options(CLI::App *command, std::string &out, bool *force,
                    std::string &owner, const std::string &what) {
  command
      ->add_option("--out", out,
                   "The " + what + " to write, mode 0600 (- for standard "
                   "output)")
      ->type_name("FILE");
  // A null `force` is for a command without --force, where there is no field to bind.
  if (force != nullptr)
    command->add_flag("--force", *force, "Replace an existing file");
  command
      ->add_option("--owner", owner,
                   "The owner of the file written: the server's user")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
}

void conversion_options(CLI::App *command, ConversionOptions &options) {
  command
      ->add_option("--in", options.in,
                   "The key file to read (- for standard input)")
      ->type_name("FILE")
      ->required();
  output_options(command, options.out, &options.force, options.owner,
                 "key file");
  // get_option throws for a name the command does not have, so this must come after
  // output_options.
  command->get_option("--out")->required();
  file_key_options(command, options.filekey);
  plugin_option(command, options.plugin);
}

// Keys and file keys reach a terminal only when asked for.
void to_terminal_flag(CLI::App *command, bool &to_terminal,
                      const std::string &what) {
  command->add_flag("--to-terminal", to_terminal,
                    "Let standard output show " + what + " on a terminal");
}

// The help text is the caller's, since what is agreed to differs from command to command.
void yes_flag(CLI::App *command, bool &yes, const std::string &help) {
  command->add_flag("--yes,-y", yes, help);
}


} // namespace keldra_keys
