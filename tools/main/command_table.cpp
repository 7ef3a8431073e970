// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/main/command_table.h"

namespace keldra_keys {

// Each defined in the command's own file.
CommandRun set_up_check(CLI::App &);
// Nothing here compares these with their definitions: a name or parameter that differs shows up
// only when the program is linked.
CommandRun set_up_list(CLI::App &);
CommandRun set_up_generate(CLI::App &);
CommandRun set_up_generate_filekey(CLI::App &);
CommandRun set_up_encrypt(CLI::App &);
CommandRun set_up_decrypt(CLI::App &);
CommandRun set_up_add(CLI::App &);
CommandRun set_up_rekey(CLI::App &);
CommandRun set_up_remove(CLI::App &);
CommandRun set_up_edit(CLI::App &);
CommandRun set_up_restore(CLI::App &);
CommandRun set_up_diff(CLI::App &);
CommandRun set_up_systemd_unit(CLI::App &);
// Both fit Command's json_usage_error: they take the key file's path, which may be empty, and the
// error, and return the status that usage_failure passes on to main.
int findings_usage_error(const std::string &, const std::string &);
int diff_usage_error(const std::string &, const std::string &);

// Built on the first call and kept until the program ends, so the reference, and the row pointers
// that command_of takes from it, stay valid throughout the run.
const std::vector<Command> &command_table() {
  // The fields go by position: name, summary, set_up, json_usage_error. Only diff has a usage
  // error function of its own; the other rows share one.
  static const std::vector<Command> commands = {
      {"check", "Load a key file as the server would and say what it serves",
       set_up_check, findings_usage_error},
      {"list", "List the key ids, lengths, ages and labels a file serves",
       set_up_list, findings_usage_error},
      {"generate", "Make a key file of new random keys", set_up_generate,
       findings_usage_error},
      {"generate-filekey",
       "Make a strong file key for the FILE: form; never over an existing "
       "file",
       set_up_generate_filekey, findings_usage_error},
      {"encrypt", "Encrypt a plain key file", set_up_encrypt, findings_usage_error},
      {"decrypt", "Decrypt an encrypted key file", set_up_decrypt, findings_usage_error},
      {"add", "Add a new random key to a key file, keeping its encryption",
       set_up_add, findings_usage_error},
      {"rekey", "Encrypt a key file under a new file key, with a fresh salt",
       set_up_rekey, findings_usage_error},
      {"remove", "Retire a key: data under it can never be read again",
       set_up_remove, findings_usage_error},
      {"edit",
       "Edit a key file's text in $VISUAL or $EDITOR, installed only if the "
       "server would load it",
       set_up_edit, findings_usage_error},
      {"restore", "Put a numbered backup back in its key file's place",
       set_up_restore, findings_usage_error},
      {"diff",
       "Compare two key files by id; exit 0 the same, 1 different, 2 trouble",
       set_up_diff, diff_usage_error},
      {"systemd-unit",
       "Write the drop-in that gives a service its file key as an encrypted "
       "credential and checks its key file before each start",
       set_up_systemd_unit, findings_usage_error},
  };
  return commands;
}

// Matches the whole name, case included: "list" gives the second row, while "List", "lis" and an
// empty name give null, for which usage_failure returns plain EXIT_USAGE.
const Command *command_of(const std::string &name) {
  for (const Command &command : command_table())
    if (name == command.name)
      return &command;
  return nullptr;
}

} // namespace keldra_keys
