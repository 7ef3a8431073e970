// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// diff: two key files compared by id, as the server would read each, for a
// review before a restart. Exit status as diff(1): 0 the same keys, 1
// different, 2 trouble, a file the server would refuse among it. Never a
// key byte.
#include <cstdio>

#include "tools/commands.h"
#include "tools/json_text.h"
#include "tools/key_changes.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

namespace {

// Each side is read, opened with its file key, loaded through the plugin and parsed into a
// KeyStore; the old side goes first, and the new one is tried only if that succeeds. The two
// stores are then compared by id, and the result goes out as one JSON object or as lines of text.
// Both sides share one list of reports and one error string, so whatever stopped the first failing
// side is what gets said.
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

// The flags pick the sizes that make sense for the list: an added key 7 of 256 bits gets `id` 7
// and `new_bits` 256, with no `old_bits`, since it had no size before. An empty list still gives
// an array.
std::string json_changes(const std::vector<KeyChange> &changes,
                         bool old_bits, bool new_bits) {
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
  // A successful read is not enough: it can return true with this flag set, so the test must come
  // before the contents are used.
  if (file.too_large) {
    error = too_large_message(file);
    return false;
  }
  const FileKey *key = &file.file_key;
  // Only an encrypted second file with no key source of its own borrows the first file's key. On
  // that path `file.file_key` is not filled here, so the code below must go through `key`.
  if (fallback_key != nullptr && !source.given() && file.encrypted) {
    key = fallback_key;
  } else if (!obtain_file_key(source, "'" + file.name + "'", file.encrypted,
                              false, file.file_key, error)) {
    return false;
  }
  if (!open_key_file_text(key->key().view(), file, error)) {
    // The hint is for a borrowed key only; a key obtained for this file gets the plain error.
    if (fallback_key != nullptr && key == fallback_key)
      error += " (give its own with --new-filekey-file)";
    return false;
  }
  LoadSettings settings{options.plugin, file.descriptor_path(), file.name,
                        key->setting(), "aes_cbc"};
  const LoadOutcome outcome = load_through_plugin(settings, {}, !options.json);
  // Kept before the verdict is looked at, so that a refused file's reports still reach the JSON
  // output.
  reports.insert(reports.end(), outcome.log_lines.begin(),
                 outcome.log_lines.end());
  if (!outcome.failure.empty() || !outcome.accepted) {
    error = outcome.failure.empty()
                ? "the server would refuse '" + file.name + "'"
                : outcome.failure;
    return false;
  }
  return parse_key_text(file.text.view(), file.name, keys, false);
}

} // namespace

// Prints JSON whatever the options were, so it is for callers that want JSON. The fields match
// those of a failed run, with null for the names, and the status is 2 because 1 would mean that
// the keys differ.
int report_diff_usage_error(const std::string &error) {
  std::printf("%s\n", json_object({{"old", "null"},
                                   {"new", "null"},
                                   {"same", "null"},
                                   {"error", json_string(error)},
                                   {"reports", json_array({})}})
                          .c_str());
  return EXIT_TROUBLE;
}

int run_diff(const DiffOptions &options) {
  // `before` must outlive the second read, which borrows its file key by pointer.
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
                             {"added", json_changes(changes.added, false, true)},
                             {"removed",
                              json_changes(changes.removed, true, false)},
                             {"changed",
                              json_changes(changes.changed, true, true)},
                             {"resized",
                              json_changes(changes.resized, true, true)},
                             {"reports", json_strings(reports)}})
                    .c_str());
  } else {
    for (const std::string &line : describe(changes))
      print_line(line);
    if (changes.loses_data())
      print_line("data encrypted under a removed or changed key cannot be "
                 "read after the change");
  }
  // The same test gives the JSON field `same`, so the status and the output agree.
  return changes.none() ? EXIT_OK : EXIT_DIFFERENT;
}

} // namespace keldra_keys
