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

// Says a usage error, and gives its status; a command asked for --json
// prints its one object too, with the error as its reason.
int usage_failure(const CLI::App &app, const std::vector<std::string> &args,
                  const std::string &error) {
  say(error);
  const std::string command = command_named(app, args);
  const std::vector<std::string> own(
      args.begin() + static_cast<long>(std::min(command_at(app, args) + 1,
                                                args.size())),
      args.end());
  if (command.empty() ||
      std::find(own.begin(), own.end(), "--json") == own.end())
    return EXIT_USAGE;
  if (command == "diff")
    return report_diff_usage_error(error);
  return report_usage_error(value_of(own, "--filename").value_or(""), error);
}

} // namespace

int main(int argc, char **argv) {
  keep_memory_private();
  // Before the options are parsed: inline file keys go into wiping memory.
  std::vector<std::string> args = take_inline_secrets(argc, argv);
  // What a killed edit left in memory goes with the next command, whatever
  // it is.
  remove_abandoned_copies();
  // Key files are read and decrypted more than once here, into blocks of up
  // to a megabyte: keeping such blocks in the heap for reuse spares mapping
  // fresh pages for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);

  CommandLine line;
  args.erase(args.begin()); // the program's name
  // "keldra-keys help [COMMAND]" is --help, as operators know it from git.
  const size_t at = command_at(line.app, args);
  if (at < args.size() && args[at] == "help") {
    std::vector<std::string> asked(args.begin(), args.begin() + at);
    if (at + 1 < args.size())
      asked.push_back(args[at + 1]);
    asked.push_back("--help");
    args = asked;
  }
  if (const std::string error = usage_error(line.app, args); !error.empty())
    return usage_failure(line.app, args, error);
  try {
    // The parser takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    line.app.parse(reversed);
  } catch (const CLI::Success &e) {
    return line.app.exit(e); // --help, --version
  } catch (const CLI::ParseError &e) {
    // What is left for the parser to find is a value its check refused:
    // "--owner: there is no user 'x'", said in our words.
    const std::string what = e.what();
    if (what.find("subcommand is required") != std::string::npos)
      return usage_failure(line.app, args,
                           "a command is needed (keldra-keys --help)");
    // A global option's help is the program's own.
    std::string command = command_named(line.app, args);
    for (const CLI::Option *o : line.app.get_options())
      for (const std::string &name : o->get_lnames())
        if (what.compare(0, name.size() + 3, "--" + name + ":") == 0)
          command.clear();
    return usage_failure(line.app, args,
                         what + " (keldra-keys" +
                             (command.empty() ? "" : " " + command) +
                             " --help)");
  }
  change_policy().command = line.app.get_subcommands().front()->get_name();
  return line.chosen ? line.chosen() : EXIT_USAGE;
}
