// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The command line of keldra-keys: the commands, their options with the
// placeholders people read in --help (FILE, N, USER[:GROUP], DAYS, ID,
// TEXT), the values checked as they are parsed, and the one command chosen.
// Global options go before the command; a command's own after it.
#ifndef KELDRA_TOOLS_COMMAND_LINE_H
#define KELDRA_TOOLS_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

#include "tools/commands.h"

namespace keldra_keys {

// "keldra-keys 1.0", then copyright, licence and warranty, as GNU tools
// print --version.
extern const char VERSION_TEXT[];

// The app, and where each command's options are parsed into. `chosen` runs
// the command once every option is parsed.
struct CommandLine {
  CLI::App app{"keldra-keys: make, change and check Keldra key files",
               "keldra-keys"};
  std::function<int()> chosen;

  ReportOptions check, list;
  GenerateOptions generate;
  FileKeyOutOptions filekey_out;
  bool filekey_force = false;
  CryptOptions encrypt, decrypt;
  AddOptions add;
  RekeyOptions rekey;
  RemoveOptions remove;
  EditOptions edit;
  RestoreOptions restore;
  DiffOptions diff;
  UnitOptions unit;

  CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMAND_LINE_H
