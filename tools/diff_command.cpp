// diff: two key files compared by id, as the server would read each, for a
// review before a restart. Exit status as diff(1): 0 the same keys, 1
// different, 2 trouble. Never a key byte.
#include <cstdio>

#include "tools/commands.h"
#include "tools/json_text.h"
#include "tools/key_changes.h"
#include "tools/key_file_text.h"

namespace keldra_keys {

namespace {

constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

int trouble(const std::string &message) {
  std::fprintf(stderr, "keldra-keys: %s\n", message.c_str());
  return EXIT_TROUBLE;
}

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

} // namespace

int run_diff(const DiffOptions &options) {
  KeyFileText before, after;
  std::string error;
  if (!read_key_file_text(options.old_file, options.filekey, before, error))
    return trouble(error);
  // The second file's key is the first's unless it is given.
  if (!read_key_file_bytes(options.new_file, after, error))
    return trouble(error);
  if (options.new_filekey.given() || !after.encrypted) {
    if (!obtain_file_key(options.new_filekey, "'" + options.new_file + "'",
                         after.encrypted, false, after.file_key, error) ||
        !open_key_file_text(options.new_file, after.file_key.key().view(),
                            after, error))
      return trouble(error);
  } else if (!open_key_file_text(options.new_file,
                                 before.file_key.key().view(), after, error)) {
    return trouble(error + " (give its own with --new-filekey)");
  }

  keldra::KeyStore old_keys, new_keys;
  if (!parse_key_text(before.text.view(), options.old_file, old_keys, true))
    return trouble("the server would refuse '" + options.old_file + "'");
  if (!parse_key_text(after.text.view(), options.new_file, new_keys, true))
    return trouble("the server would refuse '" + options.new_file + "'");
  const KeyChanges changes = compare_keys(old_keys, new_keys);

  if (options.json) {
    std::printf("%s\n",
                json_object({{"old", json_string(options.old_file)},
                             {"new", json_string(options.new_file)},
                             {"same", json_bool(changes.none())},
                             {"added", json_changes(changes.added, false, true)},
                             {"removed",
                              json_changes(changes.removed, true, false)},
                             {"changed",
                              json_changes(changes.changed, true, true)},
                             {"resized",
                              json_changes(changes.resized, true, true)}})
                    .c_str());
  } else {
    for (const std::string &line : describe(changes))
      std::printf("%s\n", line.c_str());
    if (changes.loses_data())
      std::printf("data encrypted under a removed or changed key cannot be "
                  "read after the change\n");
  }
  return changes.none() ? EXIT_OK : EXIT_DIFFERENT;
}

} // namespace keldra_keys
