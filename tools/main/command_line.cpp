// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/main/command_line.h"

#include <memory>

#include "tools/change/change_context.h"
#include "tools/main/command_table.h"
#include "tools/main/usage_errors.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

const char VERSION_TEXT[] =
    "keldra-keys " KELDRA_VERSION "\n"
    "Copyright (C) 2026 the Keldra developers\n"
    "License Apache-2.0: <https://www.apache.org/licenses/LICENSE-2.0>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

namespace {

// "Usage: keldra-keys check [OPTIONS]", with the program's name.
class UsageFormatter : public CLI::Formatter {
public:
  std::string make_usage(const CLI::App *app, std::string) const override {
    const std::string name = app->get_parent() != nullptr
                                 ? "keldra-keys " + app->get_name()
                                 : "keldra-keys";
    return CLI::Formatter::make_usage(app, name);
  }
};

} // namespace

CommandLine::CommandLine() {
  auto formatter = std::make_shared<UsageFormatter>();
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("Subcommands", "Commands");
  app.formatter(formatter);
  app.set_version_flag("-V,--version", VERSION_TEXT);
  app.require_subcommand(1);
  // Its errors are said by main(), which knows the command they are of.
  // How each change of a key file is kept and recorded; for every command
  // that writes one, and given before the command.
  app.add_option("--keep-backups", policy.backups,
                 "Backups kept of a key file a command replaces, NAME.~N~ "
                 "(default: 3; 0 for none)")
      ->type_name("N")
      ->transform(a_number(0, 1000, "number of backups"));
  app.add_option("--audit-log", policy.audit_log,
                 "Also append each change's records, JSON lines, to this "
                 "file (0600); a record that cannot be written stops the "
                 "change")
      ->type_name("FILE");
  // --help lists them under "Commands:", as the usage line names them.
  for (const Command &command : command_table())
    app.add_subcommand(command.name, command.summary)->group("Commands");
}

void CommandLine::set_up_commands(const std::vector<std::string> &args) {
  const std::string named = command_named(app, args);
  for (CLI::App *command :
       app.get_subcommands([](const CLI::App *) { return true; }))
    if (named.empty() || command->get_name() == named)
      runs_.emplace_back(command->get_name(),
                         command_of(command->get_name())->set_up(*command));
}

int CommandLine::run() {
  const std::string name = app.get_subcommands().front()->get_name();
  for (auto &[command, run] : runs_)
    if (command == name) {
      ChangePolicy chosen = policy;
      chosen.command = name;
      ChangeContext context(chosen);
      return run(context);
    }
  return EXIT_USAGE;
}

} // namespace keldra_keys
