// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/usage_errors.h"

#include <algorithm>
#include <map>

#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

// What a command (or the program itself) takes: each option's names, with
// what its value is called ("" for a flag), and its words.
struct Takes {
  std::map<std::string, std::string> options; // "--filename" -> "FILE"
  std::vector<std::string> positionals;       // "OLD", "NEW"
};

// Reads one level of the CLI11 definition, so the checks follow whatever options the app declares
// and need no list of their own. Long and short names of an option become separate entries with
// the same value name, and a value without a type name is called "VALUE", which keeps it apart
// from a flag's "".
Takes takes_of(const CLI::App &app) {
  Takes t;
  for (const CLI::Option *o : app.get_options()) {
    // A flag expects no value, though its type would hold one.
    const std::string value =
        o->get_items_expected_max() > 0
            ? (o->get_type_name().empty() ? "VALUE" : o->get_type_name())
            : "";
    // An option with neither a long nor a short name can only be filled by position. Its place in
    // the vector is its place on the command line.
    if (o->get_lnames().empty() && o->get_snames().empty()) {
      t.positionals.push_back(o->get_name());
      continue;
    }
    for (const std::string &name : o->get_lnames())
      t.options["--" + name] = value;
    for (const std::string &name : o->get_snames())
      t.options["-" + name] = value;
  }
  return t;
}

// Only long names are offered as suggestions: "-f" is two characters and is left out, because
// almost any short typo would be near it.
std::vector<std::string> names_of(const Takes &t) {
  std::vector<std::string> names;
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
  // At most three names are shown, nearest first. With four near names a, b, c and d the text is
  // "; did you mean a, b or c?", since the third gets " or " even when more follow.
  std::string text = "; did you mean " + near[0];
  for (size_t i = 1; i < near.size() && i < 3; ++i)
    text += (i + 1 == near.size() || i == 2 ? " or " : ", ") + near[i];
  return text + "?";
}

// Without a "=", find() gives npos and substr() returns the whole argument, so "--filename=x" and
// "--filename" both yield "--filename".
std::string option_name(const std::string &arg) {
  return arg.substr(0, arg.find('='));
}

// A lone "-" counts as a word, not an option. "--" does pass this test, so callers must look for
// it first.
bool is_option(const std::string &arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// The tail of a message, hence the leading space. An empty command points to the program's own
// help.
std::string help_of(const std::string &command) {
  return " (keldra-keys" + (command.empty() ? "" : " " + command) +
         " --help)";
}

// The value an option takes, missing: at the end, or where the next word
// is itself an option of the same command (the value left out, not a value
// that starts with a dash).
std::string missing_value(const Takes &takes, const std::string &name,
                          const std::string &value, const std::string *next) {
  // A null `next` means the option was the last argument. An empty result means the next word can
  // serve as the value.
  if (next == nullptr)
    return name + " needs a value: " + name + " " + value;
  // For "--filename --help" this reports the value left out before --help. A word such as "-x"
  // that the command does not know as an option is still accepted as a value.
  if (takes.options.count(option_name(*next)) || *next == "--help")
    return name + " needs a value before " + option_name(*next) + ": " +
           name + " " + value;
  return "";
}

std::string count_words(size_t n) {
  static const char *const words[] = {"no", "one", "two", "three"};
  return n < 4 ? words[n] : std::to_string(n);
}

} // namespace

// Fills a table where d[i][j] is the cost of turning the first i bytes of `a` into the first j
// bytes of `b`. The first row and column are pure insertions and deletions, which the loops below
// build on.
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
      // Two neighbours swapped cost one step from the cell two back on both sides: "chekc" to
      // "check" is d[3][3] + 1 = 1, where two replacements would cost 2. The i > 1 and j > 1 tests
      // keep the indexes from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::vector<std::string> nearest(const std::string &word,
                                 const std::vector<std::string> &candidates) {
  // "chek" has 4 letters, so its reach is 2; a word of 9 letters reaches 3.
  const size_t reach = std::max<size_t>(2, word.size() / 3);
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string &c : candidates) {
    const size_t d = edit_distance(word, c);
    // The start of a long name counts even out of reach: "--filen" is 3 steps from "--filename"
    // with a reach of 2, yet it is kept. Words of three characters or fewer must qualify by
    // distance, as they begin too many names.
    if (d <= reach || (word.size() > 3 && c.compare(0, word.size(), word) == 0))
      near.push_back({d, c});
  }
  // Stable, so equally near candidates keep the order the caller gave them in.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  std::vector<std::string> names;
  for (const auto &n : near)
    names.push_back(n.second);
  return names;
}

// The index of the first word that is neither a global option nor the value of one, or args.size()
// if there is none. The word is not checked to be a real command, and an unknown option is passed
// over as if it took no value.
size_t command_at(const CLI::App &app, const std::vector<std::string> &args) {
  const Takes global = takes_of(app);
  for (size_t at = 0; at < args.size(); ++at) {
    const std::string &arg = args[at];
    if (arg == "--")
      return at + 1;
    if (!is_option(arg))
      return at;
    // Only the form "--name value" uses up a second argument; with "--name=value" the next word
    // must stay in play as the command.
    const auto known = global.options.find(option_name(arg));
    if (known != global.options.end() && !known->second.empty() &&
        arg.find('=') == std::string::npos)
      ++at; // its value
  }
  return args.size();
}

std::string command_named(const CLI::App &app,
                          const std::vector<std::string> &args) {
  const size_t at = command_at(app, args);
  if (at >= args.size())
    return "";
  // A filter that accepts everything makes CLI11 list the subcommands defined, not those already
  // parsed, so this works before parsing.
  for (const CLI::App *c :
       app.get_subcommands([](const CLI::App *) { return true; }))
    if (c->get_name() == args[at])
      return args[at];
  return "";
}

// The last occurrence wins, and "--name=" gives an empty string, which differs from no value at
// all. The search ends at "--", after which everything is a plain word.
std::optional<std::string> value_of(const std::vector<std::string> &args,
                                    const std::string &name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--")
      break;
    // The word after the name is taken whatever it looks like, and skipped so that it is not read
    // as an option itself. The other form compares up to and including the "=", so "--file" does
    // not match "--filename=x".
    if (args[i] == name && i + 1 < args.size())
      value = args[++i];
    else if (args[i].compare(0, name.size() + 1, name + "=") == 0)
      value = args[i].substr(name.size() + 1);
  }
  return value;
}

// Returns the message for the first mistake found, or an empty string when there is none. It goes
// through the arguments in order, first up to the command and then after it, and only then checks
// counts, required options and exclusions, which need the complete list.
std::string usage_error(const CLI::App &app,
                        const std::vector<std::string> &args) {
  const Takes global = takes_of(app);
  std::map<std::string, const CLI::App *> commands;
  std::vector<std::string> command_names;
  for (const CLI::App *c :
       app.get_subcommands([](const CLI::App *) { return true; })) {
    commands[c->get_name()] = c;
    command_names.push_back(c->get_name());
  }
  auto command_of_option = [&](const std::string &name) -> std::string {
    for (const auto &[command, sub] : commands)
      if (takes_of(*sub).options.count(name))
        return command;
    return "";
  };

  // Up to the command: global options only.
  size_t at = 0;
  std::string command;
  // `at` outlives the loop because the second pass starts right after the command.
  for (; at < args.size(); ++at) {
    const std::string &arg = args[at];
    if (arg == "--")
      break;
    if (!is_option(arg)) {
      command = arg;
      break;
    }
    const std::string name = option_name(arg);
    const auto known = global.options.find(name);
    if (known != global.options.end()) {
      if (!known->second.empty() && arg.find('=') == std::string::npos) {
        const std::string *next = at + 1 < args.size() ? &args[at + 1] : nullptr;
        std::string why = missing_value(global, name, known->second, next);
        // In "--name check" the command would be swallowed as the value, so this is reported as a
        // value left out. A value that is spelled like a command has to be given as
        // "--name=check".
        if (why.empty() && next != nullptr && commands.count(*next))
          why = name + " needs a value before the command: " + name + " " +
                known->second + " " + *next + " ...";
        if (!why.empty())
          return why + help_of("");
        ++at;
      }
      continue;
    }
    // A command's option before the command.
    std::string later;
    // The command the user typed further on is preferred as the owner; only without one is the
    // first command that has the option, in alphabetical order, named instead.
    for (size_t i = at + 1; i < args.size() && later.empty(); ++i)
      if (commands.count(args[i]))
        later = args[i];
    const std::string owner = later.empty() ? command_of_option(name) : later;
    if (!owner.empty() && takes_of(*commands[owner]).options.count(name))
      return name + " is an option of " + owner + " and goes after it: "
             "keldra-keys " + owner + " " + name + " ...";
    return "keldra-keys has no option " + name +
           suggestion(name, names_of(global)) + help_of("");
  }
  if (command.empty())
    return ""; // --help, --version, or no command, which main() says
  // Past this test `command` is a key of the map, so the lookup below cannot insert a null
  // pointer.
  if (!commands.count(command)) {
    const std::string hint = suggestion(command, command_names);
    std::string all;
    for (const std::string &c : command_names)
      all += (all.empty() ? "" : ", ") + c;
    return "'" + command + "' is not a keldra-keys command" +
           (hint.empty() ? "; the commands are " + all : hint) + help_of("");
  }

  // After the command: its own options only, each with its value.
  const CLI::App &sub = *commands[command];
  const Takes own = takes_of(sub);
  std::vector<std::string> given, words;
  bool help = false;
  for (size_t i = at + 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (!is_option(arg)) {
      words.push_back(arg);
      continue;
    }
    const std::string name = option_name(arg);
    const auto known = own.options.find(name);
    if (known != own.options.end()) {
      // Help silences only the checks after this loop; an unknown option or a missing value is
      // still reported.
      help = help || name == "--help" || name == "-h";
      given.push_back(name);
      if (!known->second.empty() && arg.find('=') == std::string::npos) {
        const std::string *next = i + 1 < args.size() ? &args[i + 1] : nullptr;
        const std::string why = missing_value(own, name, known->second, next);
        if (!why.empty())
          return why + help_of(command);
        ++i;
      }
      continue;
    }
    if (global.options.count(name) && name != "--help" && name != "-h")
      return name + " goes before the command: keldra-keys " + name + " ... " +
             command + " ...";
    return command + " has no option " + name +
           suggestion(name, names_of(own)) + help_of(command);
  }
  if (help)
    return ""; // the help is what was asked for
  // With the positionals OLD and NEW and the words a, b and c, the index 2 picks "c", the first
  // word that has no place.
  if (words.size() > own.positionals.size()) {
    const std::string &extra = words[own.positionals.size()];
    if (own.positionals.empty())
      return "'" + extra + "' is no option of " + command +
             ", nor the value of one: " + command + " takes options only" +
             help_of(command);
    return command + " takes " + count_words(own.positionals.size()) +
           " files, and '" + extra + "' is one too many" + help_of(command);
  }
  // What must be given, and what must not be given together.
  for (const CLI::Option *o : sub.get_options()) {
    if (!o->get_required())
      continue;
    // Positionals are filled in order, so a missing one shows as too few words and the usage lists
    // them all.
    if (o->get_lnames().empty()) {
      if (words.size() < own.positionals.size()) {
        std::string usage;
        for (const std::string &p : own.positionals)
          usage += " " + p;
        return command + " needs " + count_words(own.positionals.size()) +
               " files: keldra-keys " + command + usage + help_of(command);
      }
      continue;
    }
    const std::string name = "--" + o->get_lnames().front();
    if (std::find(given.begin(), given.end(), name) == given.end())
      return name + " is required: keldra-keys " + command + " " + name +
             " " + own.options.at(name) + " ..." + help_of(command);
  }
  for (const CLI::Option *o : sub.get_options()) {
    if (o->get_lnames().empty())
      continue;
    const std::string name = "--" + o->get_lnames().front();
    if (std::find(given.begin(), given.end(), name) == given.end())
      continue;
    for (const CLI::Option *other : o->get_excludes()) {
      const std::string them = "--" + other->get_lnames().front();
      if (std::find(given.begin(), given.end(), them) != given.end())
        return "give " + name + " or " + them + ", not both" +
               help_of(command);
    }
  }
  return "";
}

} // namespace keldra_keys
