// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The commands of keldra-keys, in the order --help lists them: each one's
// name, what it does in a line, where its options are set up (its own
// file, tools/commands/NAME_command.cpp), and how a wrong command line is
// said in JSON. Adding a command is its own
// file, a row here, and its tests; the completions and the manual page are
// checked against this table by a test.
#ifndef KELDRA_TOOLS_MAIN_COMMAND_TABLE_H
#define KELDRA_TOOLS_MAIN_COMMAND_TABLE_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tools/commands/command_options.h"

namespace keldra_keys {

struct Command {
  const char *name;
  const char *summary;
  CommandRun (*set_up)(CLI::App &command);
  // What a usage error prints when --json stands among the command's own
  // words, the key file's path given (or empty): the one object of check
  // and list (which the commands without --json print too), or diff's; its
  // exit status.
  int (*json_usage_error)(const std::string &filename,
                          const std::string &error);
};

const std::vector<Command> &command_table();

// The row of `name`, or null.
const Command *command_of(const std::string &name);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_MAIN_COMMAND_TABLE_H
