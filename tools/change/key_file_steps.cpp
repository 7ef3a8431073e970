// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/key_file_steps.h"

#include <cerrno>
#include <cstring>

#include "keyfile/container.h"
#include "keyfile/plain_backup_sealing.h"
#include "safefile/file_wipe.h"
#include "tools/keytext/key_file_text.h"

namespace keldra_keys {

bool KeyFileSteps::check(const std::string &staged_path, std::string &why) {
  LoadSettings settings;
  settings.plugin = plan_.plugin;
  settings.filename = staged_path;
  settings.shown = file_.name();
  settings.filekey = plan_.key ? plan_.key->setting() : "";
  settings.algorithm = plan_.algorithm;
  const ServedCheck served = check_serves_exactly(settings, *plan_.expected);
  if (!served.outcome.failure.empty())
    notices_.note(served.outcome.failure);
  notices_.reports(served.outcome.log_lines);
  why = served.why;
  return served.served;
}

bool KeyFileSteps::before_commit(std::string_view bytes, std::string &why) {
  // The old keys, for the record: as the caller read them, or from a plain
  // file that the change replaces.
  keldra::KeyStore old_plain;
  const keldra::KeyStore *old_keys = plan_.old_keys;
  if (old_keys == nullptr && file_.exists() &&
      !keyfile::is_container(file_.old_bytes()) &&
      parse_key_text(file_.old_bytes(), file_.name(), old_plain).accepted)
    old_keys = &old_plain;
  ChangeFacts facts;
  facts.file = file_.spot().full();
  facts.old_bytes = file_.old_bytes();
  facts.new_bytes = bytes;
  facts.old_keys = old_keys;
  facts.new_keys = plan_.expected;
  facts.created = !file_.exists();
  replaces_plain_ = file_.exists() &&
                    !keyfile::is_container(file_.old_bytes()) &&
                    keyfile::is_container(bytes);
  if (!context_.audit().record_intent(facts, record_, why, notices_))
    return false;
  // From here to the outcome's record, an interrupt waits: it never lands
  // between the rename and the record that says it was made.
  held_.emplace();
  return true;
}

bool KeyFileSteps::plain_to_sealed() const {
  return plan_.seal_plain_backups != nullptr && file_.exists() &&
         !keyfile::is_container(file_.old_bytes());
}

bool KeyFileSteps::keep_old_versions(std::string &why) {
  const std::string_view new_key =
      plan_.seal_plain_backups ? plan_.seal_plain_backups->key().view() : "";
  if (plain_to_sealed() &&
      !keyfile::seal_plain_backups(file_.spot(), file_.existing().st_uid,
                                   new_key, sealed_, why))
    return false;
  if (!file_.exists() || context_.policy().backups == 0)
    return true;
  safefile::Error error;
  bool kept;
  if (plain_to_sealed()) {
    std::string sealed_copy;
    kept = keyfile::seal_container_fresh(file_.old_bytes(), new_key,
                                         sealed_copy) &&
           safefile::keep_backup_of(file_.spot(), sealed_copy,
                                    file_.existing(), backup_, error);
  } else {
    kept = safefile::keep_backup(file_.spot(), file_.existing_fd(),
                                 file_.existing(), backup_, error);
  }
  if (!kept) {
    backup_ = safefile::KeptBackup();
    why = error.message;
  }
  return kept;
}

void KeyFileSteps::record(ChangeEnd end, const std::string &reason) {
  if (!record_.empty())
    context_.audit().record_outcome(record_, file_.spot().full(), end, reason,
                                    notices_);
}

std::string KeyFileSteps::rolled_back(const std::string &why) {
  record(ChangeEnd::failed, why);
  safefile::drop_backup(file_.spot(), backup_);
  backup_ = safefile::KeptBackup();
  // Backups sealed already stay sealed: said, rather than "unchanged".
  if (sealed_backups())
    return "'" + file_.name() + "' itself is as it was, but its plain "
           "backups are sealed under the new file key now";
  return "";
}

void KeyFileSteps::unsynced(const std::string &why) {
  record(ChangeEnd::unsynced, why);
}

void KeyFileSteps::replaced_meanwhile() {
  record(ChangeEnd::failed,
         "changed by another program as it was put in place");
}

void KeyFileSteps::committed() {
  record(ChangeEnd::done, "");
  // Still under the held signals: an interrupt does not cut the wipe short.
  if (replaces_plain_)
    zero_replaced_plain_file();
  held_.reset();
  if (!sealed_.empty())
    notices_.note("sealed the plain backup" +
                  std::string(sealed_.size() > 1 ? "s" : "") + " of '" +
                  file_.name() + "' under its new file key, so that no plain "
                  "copy of it remains");
  if (file_.exists() && context_.policy().backups > 0)
    prune();
}

// The plain file a container took the place of: with no name left to it,
// the blocks it frees would keep its keys, so they are zeros first. Only
// once the folder is synced, so that a crash cannot bring back its name
// with its keys gone; a hard link that still names it keeps it whole, as
// the change said.
void KeyFileSteps::zero_replaced_plain_file() {
  errno = 0;
  if (safefile::zero_once_nameless(file_.existing_fd()))
    return;
  const int e = errno;
  notices_.warning("the change is made, but the old '" + file_.name() +
                   "' could not be overwritten" +
                   (e != 0 ? std::string(" (") + strerror(e) + ")" : "") +
                   ", so plain keys may remain in the old file's blocks");
}

void KeyFileSteps::prune() {
  const unsigned int keep = context_.policy().backups;
  std::vector<std::string> pruned;
  safefile::Error error;
  if (!safefile::prune_backups(file_.spot(), file_.existing().st_uid, keep,
                               pruned, error, plan_.spare_backup))
    notices_.warning("the change is made, but no old backup was removed: " +
                     error.message);
  for (const std::string &gone : pruned)
    notices_.note("removed the oldest backup '" + file_.spot().folder_path +
                  "/" + gone + "' (--keep-backups " + std::to_string(keep) +
                  ")");
}

} // namespace keldra_keys
