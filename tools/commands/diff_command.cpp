// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// diff: two key files compared by id, as the server would read each, for a
// review before a restart. Exit status as diff(1): 0 the same keys, 1
// different, 2 trouble, a file the server would refuse among it. Never a
// key byte.
#include <cstdio>
#include <memory>

#include "tools/commands/command_options.h"
#include "tools/keytext/key_changes.h"
#include "tools/keytext/key_file_text.h"
#include "tools/keytext/plugin_verdict.h"
#include "tools/text/json_text.h"
#include "tools/text/outcome.h"
#include "tools/text/terminal_text.h"

namespace keldra_keys {

namespace {

struct DiffOptions {
  std::string old_file, new_file;
  FileKeySource filekey, new_filekey;
  bool json = false;
  std::string plugin;
};

constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

// Which lengths a change has: an added key only its new one, a removed
// key only its old one.
enum class Lengths { new_only, old_only, both };

std::string json_changes(const std::vector<KeyChange> &changes,
                         Lengths lengths) {
  const bool old_bits = lengths != Lengths::new_only;
  const bool new_bits = lengths != Lengths::old_only;
  std::vector<std::string> items;
  for (const KeyChange &c : changes) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"id", json_number(c.id)}};
    if (old_bits)
      fields.push_back({"old_bits", json_number(c.old_bits)});
    if (new_bits)
      fields.push_back({"new_bits", json_number(c.new_bits)});
    items.push_back(json_object(fields));
  }
  return json_array(items);
}

// The file read and opened with its key, its keys parsed, and the server's
// verdict on it: false with the reason, the server's reports in `reports`.
bool read_side(const std::string &name, const FileKeySource &source,
               const FileKey *fallback_key, const DiffOptions &options,
               KeyFileText &file, keldra::KeyStore &keys,
               std::vector<std::string> &reports, std::string &error) {
  if (!read_key_file_bytes(name, file, error))
    return false;
  if (file.too_large) {
    error = too_large_message(file);
    return false;
  }
  const FileKey *key = &file.file_key;
  const FileKeyRequest request{
      "'" + file.name + "'",
      file.encrypted ? WhenNotGiven::ask : WhenNotGiven::none};
  if (fallback_key != nullptr && !source.given() && file.encrypted) {
    key = fallback_key;
  } else if (!obtain_file_key(source, request, file.file_key, error,
                              SaidNotices())) {
    return false;
  }
  if (!open_key_file_text(key->key().view(), file, error)) {
    if (fallback_key != nullptr && key == fallback_key)
      error += " (give its own with --new-filekey-file)";
    return false;
  }
  LoadSettings settings{options.plugin, file.descriptor_path(), file.name,
                        key->setting(), DEFAULT_ALGORITHM};
  const LoadOutcome outcome = load_through_plugin(settings, {});
  if (!options.json)
    SaidNotices().reports(outcome.log_lines);
  reports.insert(reports.end(), outcome.log_lines.begin(),
                 outcome.log_lines.end());
  if (!outcome.failure.empty() || !outcome.accepted) {
    error = outcome.failure.empty()
                ? "the server would refuse '" + file.name + "'"
                : outcome.failure;
    return false;
  }
  return parse_key_text(file.text.view(), file.name, keys).accepted;
}

} // namespace

// For diff --json given a command line that is wrong: the one object, with
// `error` as its reason; the exit status of trouble.
int diff_usage_error(const std::string &, const std::string &error) {
  std::printf("%s\n", json_object({{"old", "null"},
                                   {"new", "null"},
                                   {"same", "null"},
                                   {"error", json_string(error)},
                                   {"reports", json_array({})}})
                          .c_str());
  return EXIT_TROUBLE;
}

namespace {

int run_diff(const DiffOptions &options) {
  KeyFileText before, after;
  keldra::KeyStore old_keys, new_keys;
  std::vector<std::string> reports;
  std::string error;
  // The second file's key is the first's unless it is given.
  const bool read =
      read_side(options.old_file, options.filekey, nullptr, options, before,
                old_keys, reports, error) &&
      read_side(options.new_file, options.new_filekey, &before.file_key,
                options, after, new_keys, reports, error);
  if (!read) {
    if (options.json)
      std::printf("%s\n",
                  json_object({{"old", json_string(options.old_file)},
                               {"new", json_string(options.new_file)},
                               {"same", "null"},
                               {"error", json_string(error)},
                               {"reports", json_strings(reports)}})
                      .c_str());
    else
      say(error);
    return EXIT_TROUBLE;
  }
  const KeyChanges changes = compare_keys(old_keys, new_keys);

  if (options.json) {
    std::printf("%s\n",
                json_object({{"old", json_string(options.old_file)},
                             {"new", json_string(options.new_file)},
                             {"same", json_bool(changes.none())},
                             {"error", "null"},
                             {"added", json_changes(changes.added, Lengths::new_only)},
                             {"removed",
                              json_changes(changes.removed, Lengths::old_only)},
                             {"changed",
                              json_changes(changes.changed, Lengths::both)},
                             {"resized",
                              json_changes(changes.resized, Lengths::both)},
                             {"reports", json_strings(reports)}})
                    .c_str());
  } else {
    for (const std::string &line : describe(changes))
      print_line(line);
    if (changes.loses_data())
      print_line("data encrypted under a removed or changed key cannot be "
                 "read after the change");
  }
  return changes.none() ? EXIT_OK : EXIT_DIFFERENT;
}

} // namespace

CommandRun set_up_diff(CLI::App &command) {
  auto options = std::make_shared<DiffOptions>();
  command.add_option("OLD", options->old_file, "The key file as it is")
      ->type_name("")
      ->required();
  command.add_option("NEW", options->new_file, "The key file as it would be")
      ->type_name("")
      ->required();
  file_key_options(&command, options->filekey, "", "first file's ");
  file_key_options(&command, options->new_filekey, "new-",
                   "second file's (default: the first's) ");
  command.add_flag("--json", options->json,
                   "Print one JSON object, with the reason on failure");
  plugin_option(&command, options->plugin);
  return [options](ChangeContext &) {
    options->new_filekey.credential_name = options->filekey.credential_name;
    return run_diff(*options);
  };
}

} // namespace keldra_keys
