// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys: makes, changes and checks Keldra key files, and asks the real
// keldra.so, loaded as a server loads it, whether it accepts them.
#include <algorithm>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "tools/audit_trail.h"
#include "tools/command_line.h"
#include "tools/inline_secrets.h"
#include "tools/private_copy.h"
#include "tools/terminal_text.h"
#include "tools/usage_errors.h"

using namespace keldra_keys;

namespace {

// A process that holds keys and file keys leaves no core dump, and no other
// process of the same user may read its memory.
void keep_memory_private() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

} // namespace

int main(int argc, char **argv) {
  keep_memory_private();
  // What a killed edit left in memory goes with the next command, whatever
  // it is.
  remove_abandoned_copies();
  // Before the options are parsed: inline file keys go into wiping memory.
  std::vector<std::string> args = take_inline_secrets(argc, argv);
  // Key files are read and decrypted more than once here, into blocks of up
  // to a megabyte: keeping such blocks in the heap for reuse spares mapping
  // fresh pages for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);

  CommandLine line;
  args.erase(args.begin()); // the program's name
  if (!arguments_make_sense(line.app, args))
    return EXIT_USAGE;
  const std::vector<std::string> given = args; // the parser uses them up
  try {
    // The parser takes the arguments last first.
    std::reverse(args.begin(), args.end());
    line.app.parse(args);
  } catch (const CLI::Success &e) {
    return line.app.exit(e); // --help, --version
  } catch (const CLI::ParseError &e) {
    // The command it is of, for the hint: the first word that names one.
    std::string command;
    for (auto a = given.begin(); a != given.end() && command.empty(); ++a)
      for (const CLI::App *sub : line.app.get_subcommands(
               [](const CLI::App *) { return true; }))
        if (sub->get_name() == *a)
          command = " " + *a;
    const std::string what =
        std::string(e.what()).find("subcommand is required") !=
                std::string::npos
            ? "a command is needed"
            : e.what();
    say(what + " (keldra-keys" + command + " --help)");
    // diff's status 2 is its trouble too, as diff(1)'s.
    return EXIT_USAGE;
  }
  change_policy().command = line.app.get_subcommands().front()->get_name();
  return line.chosen ? line.chosen() : EXIT_USAGE;
}
