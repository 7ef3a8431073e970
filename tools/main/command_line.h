// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The command line of keldra-keys: the options that go before the command,
// which concern every change, and the commands of the table. Only the
// command a command line names has its own options set up: a run of one
// command reaches no other command's file. A command line that names none
// (or names a command badly) has them all, for its usage error to name the
// command an option belongs to.
#ifndef KELDRA_TOOLS_MAIN_COMMAND_LINE_H
#define KELDRA_TOOLS_MAIN_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tools/change/change_policy.h"
#include "tools/commands/command_options.h"

namespace keldra_keys {

// "keldra-keys 1.0", then copyright, licence and warranty, as GNU tools
// print --version.
extern const char VERSION_TEXT[];

class CommandLine {
public:
  // The global options, and the commands of the table, without their own
  // options yet.
  CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  // Sets up the options of the command that `args` (without the program's
  // name) name, or of every command where they name none.
  void set_up_commands(const std::vector<std::string> &args);

  CLI::App app{"keldra-keys: make, change and check Keldra key files",
               "keldra-keys"};
  // The global options, once parsed.
  ChangePolicy policy;
  // The command parsed, once app.parse() has run: its exit status, in the
  // context of `policy`.
  int run();

private:

  // The runs of the commands set up, by name.
  std::vector<std::pair<std::string, CommandRun>> runs_;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_MAIN_COMMAND_LINE_H
