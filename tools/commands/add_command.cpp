// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// add: one new random key in an existing key file, keeping its encryption,
// its owner and its mode.
#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "safefile/numbered_backups.h"
#include "tools/change/key_file_change.h"
#include "tools/commands/command_options.h"
#include "tools/keytext/key_generation.h"
#include "tools/keytext/key_metadata.h"
#include "tools/keytext/key_retirement.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct AddOptions {
  KeyFileOptions file;
  uint32_t id = 0; // 0: the next id after the largest
  unsigned int bits = 256;
  std::string label;
};

// The ids that may still have data under them though the file has no key
// of them: those its retiring lines retire, and those its backups hold
// (as far as the file key opens them), each with where it was found.
bool ids_in_use(const KeyFileChange &change,
                std::map<uint32_t, std::string> &ids, std::string &error) {
  for (uint32_t id : retired_ids(change.current.text.view()))
    ids.emplace(id, "retired in '" + change.file.name() + "'");
  const safefile::PathSpot &spot = change.file.spot();
  std::vector<safefile::Backup> backups;
  safefile::Error failure;
  if (!safefile::list_backups(spot, change.file.existing().st_uid, backups,
                              failure)) {
    error = failure.message;
    return false;
  }
  for (const safefile::Backup &b : backups) {
    if (!b.problem.empty())
      continue;
    const safefile::PathSpot at = safefile::beside(spot, b.name);
    keldra::UniqueFd fd(-1);
    struct stat st {};
    KeyFileText kept;
    std::string why;
    keldra::KeyStore keys;
    if (!safefile::open_in_spot(at, O_RDONLY, fd, st, failure) ||
        !read_key_file_fd(fd.get(), at.given, kept, why) || kept.too_large ||
        !open_key_file_text(change.current.file_key.key().view(), kept, why) ||
        !parse_key_text(kept.text.view(), at.given, keys).accepted)
      continue; // from before a rekey, say: what it holds can't be told
    for (const keldra::keyentry &entry : keys)
      ids.emplace(entry.id, "in the backup '" + at.given + "'");
    for (uint32_t id : retired_ids(kept.text.view()))
      ids.emplace(id, "retired in the backup '" + at.given + "'");
  }
  return true;
}

// The new key's id: the one asked for, or the next past every id the file
// and its backups know. A removed key's id is never given again: data
// under the old key would meet the new one.
Outcome choose_id(const AddOptions &options, const KeyFileChange &change,
                  uint32_t &id) {
  const keldra::KeyStore &keys = change.keys;
  std::map<uint32_t, std::string> in_use;
  std::string error;
  if (!ids_in_use(change, in_use, error))
    return Outcome::refused("can't tell which ids the backups of '" +
                            change.file.name() + "' hold: " + error +
                            "; nothing was written");
  id = options.id;
  if (id == 0) {
    uint32_t largest = (keys.end() - 1)->id;
    if (!in_use.empty())
      largest = std::max(largest, in_use.rbegin()->first);
    if (largest == 0xFFFFFFFFu)
      return Outcome::refused("the largest key id, 4294967295, is taken; "
                              "give a free one with --id; nothing was "
                              "written");
    id = largest + 1;
  } else if (keys.is_present(id)) {
    return Outcome::refused("key id " + std::to_string(id) +
                            " is in the file already; a key is never "
                            "replaced by add");
  } else if (const auto used = in_use.find(id); used != in_use.end()) {
    return Outcome::refused("key id " + std::to_string(id) +
                            " was a key's before (" + used->second +
                            "), and data may still be encrypted under that "
                            "key; a new key never takes its id. Nothing was "
                            "written");
  }
  return Outcome::done();
}

// The text with the new key's comment line and key line at its end, and
// the keys it holds: the file's, and the new one. The text was read once,
// and is not read again: its key lines are the file's, and those written
// here after them, unless a NUL ends the text first, after which the
// server reads nothing.
Outcome add_key(KeyFileChange &change, uint32_t id, const AddOptions &options,
                keldra::KeyStore &after) {
  keldra::keyentry entry;
  keldra::ScopedWipe wipe_entry(&entry, sizeof entry);
  keldra::SecretString line;
  if (!key_line(id, options.bits, line, entry))
    return Outcome::refused("the random source failed; nothing was written");
  keldra::SecureString &text = change.current.text.value();
  const bool read_to_its_end = text.find('\0') == keldra::SecureString::npos;
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += metadata_line(id, options.label);
  text += line.value();
  bool stored = read_to_its_end;
  for (const keldra::keyentry &kept : change.keys)
    stored = stored && after.append(kept);
  stored = stored && after.append(entry) && after.finish();
  if (!stored)
    return Outcome::refused("the new key would not be read by the server; "
                            "nothing was written");
  return Outcome::done();
}

int run_add(const AddOptions &options, ChangeContext &context) {
  std::string error;
  if (!valid_label(options.label, error))
    return misused("--label: " + error);
  const SaidNotices notices;
  KeyFileChange change;
  if (Outcome begun = begin_change(options.file, change, notices); !begun.ok())
    return said(begun);
  uint32_t id = 0;
  if (Outcome chosen = choose_id(options, change, id); !chosen.ok())
    return said(chosen);
  keldra::KeyStore after;
  if (Outcome added = add_key(change, id, options, after); !added.ok())
    return said(added);
  NewKeyText next = as_before(change, change.current.text.view());
  next.keys = &after;
  const Outcome finished =
      finish_change(change, next, options.file, context, notices);
  if (finished.ok())
    say("added key " + std::to_string(id) + " (" +
        std::to_string(options.bits) + " bits) to '" + change.file.name() +
        "'");
  return said(finished);
}

} // namespace

CommandRun set_up_add(CLI::App &command) {
  auto options = std::make_shared<AddOptions>();
  key_file_options(&command, options->file);
  command
      .add_option("--id", options->id,
                  "The new key's id (default: one past the largest)")
      ->type_name("ID")
      ->transform(a_key_id());
  command
      .add_option("--label", options->label,
                  "What the key is for, kept in its comment line")
      ->type_name("TEXT")
      ->check(a_label());
  command.add_option("--bits", options->bits, "Key length (default: 256)")
      ->type_name("128|192|256")
      ->check(key_bits());
  return [options](ChangeContext &context) { return run_add(*options, context); };
}

} // namespace keldra_keys
