// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// restore: a numbered backup put back in its key file's place, once it is
// known to load and the change has been shown, so that the server starts
// with the filekey setting it has: the backup byte for byte where the
// server's file key opens it, else its keys sealed under that key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text_block.h"
#include "keyfile/container.h"
#include "keyfile/numbered_backups.h"
#include "keyfile/owners.h"
#include "tools/audit_trail.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/key_changes.h"
#include "tools/key_file_text.h"
#include "tools/terminal_prompt.h"

namespace keldra_keys {

namespace {

// Joins the backups in list order with ", ", each given through keyfile::beside in the form the
// person named the key file. Backups with a problem are listed too, so a number shown here can
// still be refused by run_restore.
std::string names_of(const std::vector<keyfile::Backup> &backups,
                     const keyfile::PathSpot &spot) {
  std::string names;
  for (const keyfile::Backup &b : backups)
    names += (names.empty() ? "" : ", ") + keyfile::beside(spot, b.name).given;
  return names;
}

// The backups there will be once `chosen` replaced the file: the file as it
// is now kept as the newest, and the oldest beyond the count removed, but
// never `chosen` itself, which a retry of this restore needs.
std::vector<std::string> what_remains(const std::vector<keyfile::Backup> &all,
                                      const keyfile::PathSpot &spot,
                                      bool current_kept,
                                      const keyfile::Backup &chosen) {
  const unsigned int keep = change_policy().backups;
  std::vector<std::string> lines;
  std::vector<std::string> kept, dropped;
  unsigned int count = current_kept ? 1 : 0;
  for (const keyfile::Backup &b : all) {
    if (!b.problem.empty())
      continue;
    if (b.name == chosen.name) {
      kept.push_back(keyfile::beside(spot, b.name).given +
                     " (restored from, so kept for a retry)");
      continue;
    }
    (keep == 0 || ++count <= keep ? kept : dropped)
        .push_back(keyfile::beside(spot, b.name).given);
  }
  std::string text = current_kept
                         ? "'" + spot.given + "' as it is now is kept as " +
                               keyfile::beside(spot, keyfile::backup_name(
                                                         spot.name,
                                                         (all.empty()
                                                              ? 0
                                                              : all.front()
                                                                    .number) +
                                                             1))
                                   .given
                         : "'" + spot.given + "' as it is now is not kept (" +
                               (keep == 0 ? "--keep-backups 0" : "there is none") +
                               ")";
  lines.push_back(text);
  if (!kept.empty()) {
    std::string names;
    for (const std::string &k : kept)
      names += (names.empty() ? "" : ", ") + k;
    lines.push_back("the backups kept: " + names);
  }
  for (const std::string &d : dropped)
    lines.push_back("the oldest backup '" + d + "' will be removed "
                    "(--keep-backups " + std::to_string(keep) + ")");
  return lines;
}

// Whose backups they are when the key file is gone: the owner of the one
// asked for, or of the newest, among the entries that nobody but their
// owner (or root) could have put there; the person's own where none is.
uid_t owner_of_backups(const keyfile::PathSpot &spot, unsigned long asked) {
  std::vector<keyfile::Backup> all;
  std::string error;
  if (!keyfile::list_backups(spot, geteuid(), all, error))
    return geteuid();
  for (const keyfile::Backup &b : all)
    if ((asked == 0 || b.number == asked) && S_ISREG(b.st.st_mode) &&
        b.st.st_nlink == 1 &&
        !keyfile::others_control_names(spot.folder_stat, b.st.st_uid))
      return b.st.st_uid;
  return geteuid();
}

} // namespace

int run_restore(const RestoreOptions &options) {
  FileChange change;
  if (const int status =
          change.begin(options.file.filename, keldra::MAX_KEY_FILE_SIZE);
      status != EXIT_OK)
    return status;
  const std::string &target = change.name();
  const keyfile::PathSpot &spot = change.spot();
  std::string error;

  KeyFileText current;
  const bool have_current = change.exists();
  if (have_current &&
      !read_key_file_fd(change.existing_fd(), target, current, error))
    return refuse(error);

  keyfile::Owner given{};
  if (!options.owner.empty() &&
      !keyfile::parse_owner(options.owner, given, error)) {
    say("--owner: " + error);
    return EXIT_USAGE;
  }
  // Whose backups to look at: the key file's owner's; with the key file
  // gone, as the disaster restore is for, --owner's or the backups' own.
  const uid_t owner = have_current            ? change.existing().st_uid
                      : !options.owner.empty() ? given.uid
                                               : owner_of_backups(
                                                     spot, options.backup);
  std::vector<keyfile::Backup> backups;
  if (!keyfile::list_backups(spot, owner, backups, error))
    return refuse("can't tell the backups of '" + target + "': " + error +
                  "; nothing was done");
  if (backups.empty())
    return refuse("no backups of '" + target + "' yet");
  const keyfile::Backup *chosen = nullptr;
  for (const keyfile::Backup &b : backups)
    if (options.backup == 0 ? b.problem.empty() : b.number == options.backup) {
      chosen = &b;
      break;
    }
  if (chosen == nullptr)
    return refuse_as(options.backup != 0,
                     options.backup == 0
                      ? "none of the backups of '" + target +
                            "' is one that can be restored (keldra-keys "
                            "check names each)"
                      : "there is no backup " + std::to_string(options.backup) +
                            " of '" + target + "'; there are " +
                            names_of(backups, spot));
  const keyfile::PathSpot at = keyfile::beside(spot, chosen->name);
  if (!chosen->problem.empty())
    return refuse("'" + at.given + "' " + chosen->problem +
                  "; it is no backup, and is never restored");

  // The backup, opened as listed: never through a link, never a FIFO.
  keldra::UniqueFd fd(-1);
  struct stat st {};
  if (!keyfile::open_in_spot(at, O_RDONLY, false, fd, st, error))
    return refuse(error);
  if (st.st_ino != chosen->st.st_ino || st.st_dev != chosen->st.st_dev)
    return refuse("'" + at.given + "' changed as it was opened; '" + target +
                  "' is unchanged");
  KeyFileText kept;
  if (!read_key_file_fd(fd.get(), at.given, kept, error))
    return refuse(error);
  if (kept.too_large)
    return refuse(too_large_message(kept) + "; '" + target + "' is unchanged");

  // The server's file key: the one that opens the file as it is.
  FileKey server_key;
  const bool server_plain = have_current && !current.encrypted;
  if (!current.too_large && !server_plain &&
      !obtain_file_key(options.file.filekey, "'" + target + "'",
                       have_current || kept.encrypted, false, server_key,
                       error))
    return refuse_as(server_key.usage_error(), error);
  if (server_plain && options.file.filekey.given())
    return refuse("'" + target + "' is not encrypted and takes no file key; "
                  "nothing was written");
  keldra::KeyStore current_keys;
  const bool current_readable =
      have_current && !current.too_large &&
      open_key_file_text(server_key.key().view(), current, error) &&
      parse_key_text(current.text.view(), target, current_keys, false);

  // The backup's text, under the server's key or its own.
  FileKey backup_key;
  bool opens_with_server_key = !kept.encrypted;
  if (kept.encrypted) {
    std::string why;
    opens_with_server_key =
        open_key_file_text(server_key.key().view(), kept, why);
    // A wrong file key passes the container's padding check one time in
    // 256, and gives noise for the text: where the backup's own file key is
    // given, a text the server would not load is taken for that.
    if (opens_with_server_key && options.backup_filekey.given()) {
      keldra::KeyStore probe;
      opens_with_server_key =
          parse_key_text(kept.text.view(), at.given, probe, false);
    }
    if (!opens_with_server_key) {
      if (!options.backup_filekey.given() && !can_prompt())
        return refuse(
            "'" + at.given + "' does not open with the file key of '" +
            target + "' (it is from before a rekey); give its own with "
            "--backup-filekey-file, and restore seals its keys under the "
            "server's file key; restored as it is, the server's filekey "
            "setting would have to become that key. '" + target +
            "' is unchanged");
      if (!obtain_file_key(options.backup_filekey, "'" + at.given + "'", true,
                           false, backup_key, error))
        return refuse_as(backup_key.usage_error(),
                         error + "; '" + target + "' is unchanged");
      if (!open_key_file_text(backup_key.key().view(), kept, error))
        return refuse(error + "; '" + target + "' is unchanged");
    }
  }
  keldra::KeyStore keys;
  if (!parse_key_text(kept.text.view(), at.given, keys, true))
    return refuse("the server would refuse '" + at.given + "'; '" + target +
                  "' is unchanged");

  // What goes in place: the backup's bytes where the server's key reads
  // them, else its keys in the form the server is set for. What loses data
  // is a warning; the rest is what a restore does, said plainly.
  std::vector<std::string> warnings, lines;
  std::string resealed;
  std::string_view bytes = kept.bytes.view();
  const FileKey *check_key = kept.encrypted && !opens_with_server_key
                                 ? &backup_key
                                 : &server_key;
  if (!have_current || current.too_large || !current_readable) {
    if (have_current)
      warnings.push_back("'" + target + "' cannot be read" +
                      (current.too_large ? "" : " with this file key") +
                      "; the backup takes its place as it is");
  } else if (server_plain && kept.encrypted) {
    bytes = kept.text.view();
    check_key = &server_key;
    lines.push_back("'" + at.given + "' is encrypted; its keys are written "
                    "plain, as '" + target + "' is, so the server's "
                    "filekey setting stays empty");
  } else if (!server_plain && (!kept.encrypted || !opens_with_server_key)) {
    if (!keyfile::seal_container_fresh(kept.text.view(),
                                       server_key.key().view(), resealed))
      return refuse("the random source failed; '" + target + "' is unchanged");
    bytes = resealed;
    check_key = &server_key;
    lines.push_back("the keys of '" + at.given + "' are sealed under the file "
                    "key of '" + target + "', so the server's filekey "
                    "setting needs no change");
  }
  if (current_readable) {
    const KeyChanges changes = compare_keys(current_keys, keys);
    KeyChanges gains, losses = changes;
    gains.added = changes.added;
    losses.added.clear();
    warnings = describe(losses);
    std::vector<std::string> added = describe(gains);
    if (changes.none())
      added.push_back("the backup serves the same keys as '" + target + "'");
    lines.insert(lines.begin(), added.begin(), added.end());
  }
  lines.push_back("'" + target + "' is replaced by '" + at.given + "'");
  const std::vector<std::string> after = what_remains(
      backups, spot, have_current && change_policy().backups > 0, *chosen);
  lines.insert(lines.end(), after.begin(), after.end());
  if (!agreed_to(warnings, options.yes, lines))
    return EXIT_REFUSED;

  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = true;
  plan.like = chosen->st;
  plan.owner = options.owner;
  plan.key_file = true;
  plan.key = check_key;
  plan.expected = &keys;
  plan.old_keys = current_readable ? &current_keys : nullptr;
  plan.plugin = options.file.plugin;
  plan.algorithm = options.file.algorithm;
  plan.spare_backup = chosen->name;
  const int status = change.install(plan);
  if (status == EXIT_OK)
    say("restored '" + target + "' from '" + at.given + "'");
  return status;
}

} // namespace keldra_keys
