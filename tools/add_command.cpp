// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// add: one new random key in an existing key file, keeping its encryption,
// its owner and its mode.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "keyfile/numbered_backups.h"

#include "tools/commands.h"
#include "tools/key_file_change.h"
#include "tools/key_metadata.h"
#include "tools/key_generation.h"
#include "tools/key_retirement.h"

namespace keldra_keys {

namespace {

// The ids that may still have data under them though the file has no key
// of them: those its retiring lines retire, and those its backups hold
// (as far as the file key opens them), each with where it was found.
bool ids_in_use(const KeyFileChange &change, std::map<uint32_t, std::string> &ids,
                std::string &error) {
  for (uint32_t id : retired_ids(change.current.text.view()))
    ids.emplace(id, "retired in '" + change.file.name() + "'");
  const keyfile::PathSpot &spot = change.file.spot();
  std::vector<keyfile::Backup> backups;
  if (!keyfile::list_backups(spot, change.file.existing().st_uid, backups,
                             error))
    return false;
  for (const keyfile::Backup &b : backups) {
    if (!b.problem.empty())
      continue;
    const keyfile::PathSpot at = keyfile::beside(spot, b.name);
    keldra::UniqueFd fd(-1);
    struct stat st {};
    KeyFileText kept;
    std::string why;
    keldra::KeyStore keys;
    if (!keyfile::open_in_spot(at, O_RDONLY, false, fd, st, why) ||
        !read_key_file_fd(fd.get(), at.given, kept, why) || kept.too_large ||
        !open_key_file_text(change.current.file_key.key().view(), kept, why) ||
        !parse_key_text(kept.text.view(), at.given, keys, false))
      continue; // from before a rekey, say: what it holds can't be told
    for (const keldra::keyentry &entry : keys)
      ids.emplace(entry.id, "in the backup '" + at.given + "'");
    for (uint32_t id : retired_ids(kept.text.view()))
      ids.emplace(id, "retired in the backup '" + at.given + "'");
  }
  return true;
}

} // namespace

int run_add(const AddOptions &options) {
  std::string error;
  if (!valid_label(options.label, error)) {
    say("--label: " + error);
    return EXIT_USAGE;
  }
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const keldra::KeyStore &keys = change.keys;
  // A removed key's id is never given again: data under the old key would
  // meet the new one.
  std::map<uint32_t, std::string> in_use;
  if (!ids_in_use(change, in_use, error))
    return refuse("can't tell which ids the backups of '" +
                  change.file.name() + "' hold: " + error +
                  "; nothing was written");
  uint32_t id = options.id;
  if (id == 0) {
    uint32_t largest = (keys.end() - 1)->id;
    if (!in_use.empty())
      largest = std::max(largest, in_use.rbegin()->first);
    if (largest == 0xFFFFFFFFu)
      return refuse("the largest key id, 4294967295, is taken; give a free "
                    "one with --id; nothing was written");
    id = largest + 1;
  } else if (keys.is_present(id)) {
    return refuse("key id " + std::to_string(id) +
                  " is in the file already; a key is never replaced by add");
  } else if (const auto used = in_use.find(id); used != in_use.end()) {
    return refuse("key id " + std::to_string(id) + " was a key's before (" +
                  used->second + "), and data may still be encrypted under "
                  "that key; a new key never takes its id. Nothing was "
                  "written");
  }

  keyfile::SecretString line;
  if (!key_line(id, options.bits, line))
    return refuse("the random source failed");
  keyfile::SecureString &text = change.current.text.value();
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += metadata_line(id, options.label);
  text += line.value();
  // A line after a NUL would be written and never read.
  keldra::KeyStore after;
  if (!parse_key_text(text, change.file.name(), after, false) ||
      !after.is_present(id))
    return refuse("the new key would not be read by the server; nothing was "
                  "written");

  const int status = finish_change(change, text, change.current.file_key,
                                   change.current.encrypted, options.file);
  if (status == EXIT_OK)
    say("added key " + std::to_string(id) + " (" +
        std::to_string(options.bits) + " bits) to '" + change.file.name() +
        "'");
  return status;
}

} // namespace keldra_keys
