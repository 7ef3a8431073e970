// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/usage_errors.h"

#include <algorithm>
#include <map>

#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

// What a command (or the program itself) takes: each option's names, and
// whether it takes a value.
struct Takes {
  std::map<std::string, bool> options; // "--filename" -> takes a value
  size_t positionals = 0;
};

// Option names are stored with their dashes, as they appear in the arguments, so an argument can
// be looked up without taking it apart further than option_name() does.
Takes takes_of(const CLI::App &app) {
  Takes t;
  for (const CLI::Option *o : app.get_options()) {
    // A flag has a type size of 0 in CLI11, so anything above that takes a value.
    const bool value = o->get_type_size_max() > 0;
    if (o->get_lnames().empty() && o->get_snames().empty()) {
      ++t.positionals;
      continue;
    }
    for (const std::string &name : o->get_lnames())
      t.options["--" + name] = value;
    for (const std::string &name : o->get_snames())
      t.options["-" + name] = value;
  }
  return t;
}

std::vector<std::string> names_of(const Takes &t) {
  std::vector<std::string> names;
  // Short names such as -h are left out: at two characters they are within reach of almost any
  // short mistake.
  for (const auto &[name, value] : t.options)
    if (name.size() > 2)
      names.push_back(name);
  return names;
}

// "; did you mean X?" or "; did you mean X or Y?", or nothing.
std::string suggestion(const std::string &word,
                       const std::vector<std::string> &candidates) {
  const std::vector<std::string> near = nearest(word, candidates);
  if (near.empty())
    return "";
  std::string text = "; did you mean " + near[0];
  // At most three names are shown, the last after "or": two give "X or Y", three or more give "X,
  // Y or Z".
  for (size_t i = 1; i < near.size() && i < 3; ++i)
    text += (i + 1 == near.size() || i == 2 ? " or " : ", ") + near[i];
  return text + "?";
}

// "--filename=keys.enc" gives "--filename"; without a = the whole argument is the name.
std::string option_name(const std::string &arg) {
  return arg.substr(0, arg.find('='));
}

} // namespace

// d[i][j] is the distance between the first i characters of a and the first j of b, so the answer
// is in the last cell. The first row and column are the cost of inserting or deleting everything.
size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one step instead of two, so "chekc" is 1 away from "check".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::vector<std::string> nearest(const std::string &word,
                                 const std::vector<std::string> &candidates) {
  // The floor of 2 lets short words match: "chek" has 4 characters, a third of which is 1.
  const size_t reach = std::max<size_t>(2, word.size() / 3);
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string &c : candidates) {
    const size_t d = edit_distance(word, c);
    // The second test takes in a word cut short whatever its distance: "--filen" is 3 away from
    // "--filename", beyond its reach of 2. It needs more than three characters, so that "--f" does
    // not match every option that starts with f.
    if (d <= reach || (word.size() > 3 && c.compare(0, word.size(), word) == 0))
      near.push_back({d, c});
  }
  // Stable, so that candidates at the same distance keep the order they came in.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  std::vector<std::string> names;
  for (const auto &n : near)
    names.push_back(n.second);
  return names;
}

bool arguments_make_sense(const CLI::App &app,
                          const std::vector<std::string> &args) {
  const Takes global = takes_of(app);
  std::map<std::string, const CLI::App *> commands;
  std::vector<std::string> command_names;
  // The filter that accepts everything matters: without one, CLI11 returns only the commands
  // already parsed, and nothing has been parsed yet.
  for (const CLI::App *c :
       app.get_subcommands([](const CLI::App *) { return true; })) {
    commands[c->get_name()] = c;
    command_names.push_back(c->get_name());
  }
  // When several commands have the option, the first by name is returned, as the map is sorted.
  auto command_of_option = [&](const std::string &name) -> std::string {
    for (const auto &[command, sub] : commands)
      if (takes_of(*sub).options.count(name))
        return command;
    return "";
  };

  // Up to the command: global options only.
  size_t at = 0;
  std::string command;
  for (; at < args.size(); ++at) {
    const std::string &arg = args[at];
    if (arg == "--")
      break;
    // The first argument that is no option is the command, and the scan stops with at on it, where
    // the second scan begins.
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      command = arg;
      break;
    }
    const std::string name = option_name(arg);
    const auto known = global.options.find(name);
    if (known != global.options.end()) {
      // Without this step the value would be taken for the command. After a = it is in the same
      // argument and there is nothing to skip.
      if (known->second && arg.find('=') == std::string::npos)
        ++at; // its value
      continue;
    }
    // A command's option before the command.
    std::string later;
    // For "--filename keys.enc check" this finds check, so the message names the command the
    // person typed. With no command among the later arguments, one that has the option is named
    // instead.
    for (size_t i = at + 1; i < args.size() && later.empty(); ++i)
      if (commands.count(args[i]))
        later = args[i];
    const std::string owner = later.empty() ? command_of_option(name) : later;
    // A later command that lacks the option is no help, so such a case falls through to the plain
    // unknown-option message.
    if (!owner.empty() && takes_of(*commands[owner]).options.count(name)) {
      say(name + " is an option of " + owner + " and goes after it: "
          "keldra-keys " + owner + " " + name + " ...");
      return false;
    }
    say("keldra-keys has no option " + name +
        suggestion(name, names_of(global)) + " (keldra-keys --help)");
    return false;
  }
  if (command.empty())
    return true; // the parser says that a command is needed
  if (!commands.count(command)) {
    // The full list of commands is said only when no name is near enough to suggest.
    const std::string hint = suggestion(command, command_names);
    std::string all;
    for (const std::string &c : command_names)
      all += (all.empty() ? "" : ", ") + c;
    say("'" + command + "' is not a keldra-keys command" +
        (hint.empty() ? "; the commands are " + all : hint) +
        " (keldra-keys --help)");
    return false;
  }

  // After the command: its own options only.
  const Takes own = takes_of(*commands[command]);
  for (size_t i = at + 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--")
      break;
    // Positional arguments are left to the parser, and so is a lone "-".
    if (arg.size() < 2 || arg[0] != '-')
      continue;
    const std::string name = option_name(arg);
    const auto known = own.options.find(name);
    if (known != own.options.end()) {
      if (known->second && arg.find('=') == std::string::npos)
        ++i;
      continue;
    }
    // An option known only before the command gets a message about its place, not a guess at its
    // spelling.
    if (global.options.count(name) && name != "--help" && name != "-h") {
      say(name + " goes before the command: keldra-keys " + name + " ... " +
          command + " ...");
      return false;
    }
    say(command + " has no option " + name + suggestion(name, names_of(own)) +
        " (keldra-keys " + command + " --help)");
    return false;
  }
  return true;
}

} // namespace keldra_keys
