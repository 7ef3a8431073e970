// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys: makes, changes and checks Keldra key files, and asks the real
// keldra.so, loaded as a server loads it, whether it accepts them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "safefile/private_copy.h"
#include "tools/filekey/inline_secrets.h"
#include "tools/main/command_line.h"
#include "tools/main/command_table.h"
#include "tools/main/usage_errors.h"
#include "tools/text/outcome.h"
#include "tools/text/terminal_text.h"

using namespace keldra_keys;

namespace {

// A process that holds keys and file keys leaves no core dump, and no other
// process of the same user may read its memory.
void keep_memory_private() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// A standard stream the caller left closed would be the number of the next
// file the tool opens (the lock, a key file, the audit log), and what the
// tool says or writes out would go into that file. Each closed one is
// /dev/null first. False when one cannot be: then nothing may be opened,
// and there is nowhere to say why.
bool standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free number: this one, as those below it are open.
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      if (null >= 0)
        close(null);
      return false;
    }
  }
  return true;
}

// Says a usage error, and gives its status; a command asked for --json
// prints its one object too, with the error as its reason.
int usage_failure(const CLI::App &app, const std::vector<std::string> &args,
                  const std::string &error) {
  say(error);
  const Command *command = command_of(command_named(app, args));
  const std::vector<std::string> own(
      args.begin() + static_cast<long>(std::min(command_at(app, args) + 1,
                                                args.size())),
      args.end());
  if (command == nullptr ||
      std::find(own.begin(), own.end(), "--json") == own.end())
    return EXIT_USAGE;
  return command->json_usage_error(value_of(own, "--filename").value_or(""),
                                   error);
}

// "keldra-keys help [COMMAND]" is --help, as operators know it from git.
void help_as_option(const CLI::App &app, std::vector<std::string> &args) {
  const size_t at = command_at(app, args);
  if (at < args.size() && args[at] == "help") {
    std::vector<std::string> asked(args.begin(), args.begin() + at);
    if (at + 1 < args.size())
      asked.push_back(args[at + 1]);
    asked.push_back("--help");
    args = asked;
  }
}

// What is left for the parser to find is a value its check refused:
// "--owner: there is no user 'x'", said in our words.
int parse_failure(const CLI::App &app, const std::vector<std::string> &args,
                  const CLI::ParseError &e) {
  const std::string what = e.what();
  if (what.find("subcommand is required") != std::string::npos)
    return usage_failure(app, args,
                         "a command is needed (keldra-keys --help)");
  // A global option's help is the program's own.
  std::string command = command_named(app, args);
  for (const CLI::Option *o : app.get_options())
    for (const std::string &name : o->get_lnames())
      if (what.compare(0, name.size() + 3, "--" + name + ":") == 0)
        command.clear();
  return usage_failure(app, args,
                       what + " (keldra-keys" +
                           (command.empty() ? "" : " " + command) +
                           " --help)");
}

} // namespace

int main(int argc, char **argv) {
  if (!standard_streams_open())
    return EXIT_REFUSED;
  keep_memory_private();
  // A caller that ignores SIGCHLD (env --ignore-signal, some service
  // managers) would have the kernel reap the programs the tool runs, and
  // their exit statuses lost: a helper that failed would seem to have done
  // its work.
  std::signal(SIGCHLD, SIG_DFL);
  // Before the options are parsed: inline file keys go into wiping memory.
  std::vector<std::string> args = take_inline_secrets(argc, argv);
  // What a killed edit left in memory goes with the next command, whatever
  // it is.
  safefile::remove_abandoned_copies(say);
  // Key files are read and decrypted more than once here, into blocks of up
  // to a megabyte: keeping such blocks in the heap for reuse spares mapping
  // fresh pages for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);

  CommandLine line;
  args.erase(args.begin()); // the program's name
  help_as_option(line.app, args);
  line.set_up_commands(args);
  if (const std::string error = usage_error(line.app, args); !error.empty())
    return usage_failure(line.app, args, error);
  try {
    // The parser takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    line.app.parse(reversed);
  } catch (const CLI::Success &e) {
    return line.app.exit(e); // --help, --version
  } catch (const CLI::ParseError &e) {
    return parse_failure(line.app, args, e);
  }
  return line.run();
}
