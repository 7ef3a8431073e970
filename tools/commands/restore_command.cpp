// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// restore: a numbered backup put back in its key file's place, once it is
// known to load and the change has been shown, so that the server starts
// with the filekey setting it has: the backup byte for byte where the
// server's file key opens it, else its keys sealed under that key.
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text_block.h"
#include "keyfile/container.h"
#include "safefile/folder_listing.h"
#include "safefile/numbered_backups.h"
#include "safefile/owners.h"
#include "tools/change/file_transaction.h"
#include "tools/change/key_file_steps.h"
#include "tools/commands/command_options.h"
#include "tools/commands/confirmation.h"
#include "tools/filekey/terminal_prompt.h"
#include "tools/keytext/key_changes.h"
#include "tools/keytext/key_file_text.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct RestoreOptions {
  KeyFileOptions file;
  unsigned long backup = 0;     // the N of NAME.~N~; 0 for the newest
  FileKeySource backup_filekey; // for a backup from before a rekey
  bool yes = false;
  std::string owner; // of the restored file; whose backups, the file gone
};

std::string names_of(const std::vector<safefile::Backup> &backups,
                     const safefile::PathSpot &spot) {
  std::string names;
  for (const safefile::Backup &b : backups)
    names += (names.empty() ? "" : ", ") + safefile::beside(spot, b.name).given;
  return names;
}

// The backups there will be once `chosen` replaced the file: the file as it
// is now kept as the newest (as backup `next_number`), and the oldest beyond
// the count removed, but never `chosen` itself, which a retry of this
// restore needs.
std::vector<std::string> what_remains(const std::vector<safefile::Backup> &all,
                                      const safefile::PathSpot &spot,
                                      bool current_kept,
                                      unsigned long next_number,
                                      const safefile::Backup &chosen,
                                      unsigned int keep) {
  std::vector<std::string> lines;
  std::vector<std::string> kept, dropped;
  unsigned int count = current_kept ? 1 : 0;
  for (const safefile::Backup &b : all) {
    if (!b.problem.empty())
      continue;
    if (b.name == chosen.name) {
      kept.push_back(safefile::beside(spot, b.name).given +
                     " (restored from, so kept for a retry)");
      continue;
    }
    (keep == 0 || ++count <= keep ? kept : dropped)
        .push_back(safefile::beside(spot, b.name).given);
  }
  // The number the change's own backup step takes: a name another user
  // made, or one that is no regular file, is passed over.
  std::string text = current_kept && next_number == 0
                         ? "'" + spot.given + "' as it is now cannot be kept: "
                           "no backup number is left"
                     : current_kept
                         ? "'" + spot.given + "' as it is now is kept as " +
                               safefile::beside(spot, safefile::backup_name(
                                                         spot.name,
                                                         next_number))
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
uid_t owner_of_backups(const safefile::PathSpot &spot, unsigned long asked) {
  std::vector<safefile::Backup> all;
  safefile::Error error;
  if (!safefile::list_backups(spot, geteuid(), all, error))
    return geteuid();
  for (const safefile::Backup &b : all)
    if ((asked == 0 || b.number == asked) && S_ISREG(b.st.st_mode) &&
        b.st.st_nlink == 1 &&
        !safefile::others_control_names(spot.folder_stat, b.st.st_uid))
      return b.st.st_uid;
  return geteuid();
}

// A restore as it goes: the key file as it is, the backup chosen and read,
// each one's keys, and what is to go in place.
struct Restore {
  Restore(const RestoreOptions &given, const Notices &told)
      : options(given), notices(told) {}

  const RestoreOptions &options;
  const Notices &notices;
  FileTransaction change;
  KeyFileText current;
  bool have_current = false;
  std::vector<safefile::Backup> backups;
  const safefile::Backup *chosen = nullptr;
  safefile::PathSpot at; // the chosen backup's spot
  KeyFileText kept;      // the chosen backup, read
  FileKey server_key, backup_key;
  bool server_plain = false;
  keldra::KeyStore current_keys, keys;
  bool current_readable = false;
  bool opens_with_server_key = false;
  // What goes in place, checked with `check_key`, and what is said first.
  std::string resealed;
  std::string_view bytes;
  const FileKey *check_key = nullptr;
  std::vector<std::string> warnings, lines;

  const std::string &target() const { return change.name(); }
};

// The backup asked for (or the newest usable one), among those of the key
// file's owner; with the key file gone, --owner's or the backups' own.
Outcome choose_backup(Restore &r) {
  const RestoreOptions &options = r.options;
  const std::string &target = r.target();
  const safefile::PathSpot &spot = r.change.spot();
  safefile::Owner given{};
  safefile::Error error;
  if (!options.owner.empty() &&
      !safefile::parse_owner(options.owner, given, error))
    return Outcome::misused("--owner: " + error.message);
  const uid_t owner = r.have_current            ? r.change.existing().st_uid
                      : !options.owner.empty() ? given.uid
                                               : owner_of_backups(
                                                     spot, options.backup);
  safefile::Error failure;
  if (!safefile::list_backups(spot, owner, r.backups, failure))
    return Outcome::refused("can't tell the backups of '" + target + "': " +
                            failure.message + "; nothing was done");
  if (r.backups.empty())
    return Outcome::refused("no backups of '" + target + "' yet");
  for (const safefile::Backup &b : r.backups)
    if (options.backup == 0 ? b.problem.empty() : b.number == options.backup) {
      r.chosen = &b;
      break;
    }
  if (r.chosen == nullptr)
    return Outcome::refused_as(
        options.backup != 0,
        options.backup == 0
            ? "none of the backups of '" + target +
                  "' is one that can be restored (keldra-keys check names "
                  "each)"
            : "there is no backup " + std::to_string(options.backup) +
                  " of '" + target + "'; there are " +
                  names_of(r.backups, spot));
  r.at = safefile::beside(spot, r.chosen->name);
  if (!r.chosen->problem.empty())
    return Outcome::refused("'" + r.at.given + "' " + r.chosen->problem +
                            "; it is no backup, and is never restored");
  return Outcome::done();
}

// The backup, opened as listed: never through a link, never a FIFO.
Outcome read_backup(Restore &r) {
  keldra::UniqueFd fd(-1);
  struct stat st {};
  safefile::Error failure;
  if (!safefile::open_in_spot(r.at, O_RDONLY, fd, st, failure))
    return Outcome::refused(failure.message);
  if (st.st_ino != r.chosen->st.st_ino || st.st_dev != r.chosen->st.st_dev)
    return Outcome::refused("'" + r.at.given + "' changed as it was opened; '" +
                            r.target() + "' is unchanged");
  std::string error;
  if (!read_key_file_fd(fd.get(), r.at.given, r.kept, error))
    return Outcome::refused(error);
  if (r.kept.too_large)
    return Outcome::refused(too_large_message(r.kept) + "; '" + r.target() +
                            "' is unchanged");
  return Outcome::done();
}

// The server's file key, the one that opens the file as it is, and the
// keys it serves now, where they can be told.
Outcome read_current_keys(Restore &r) {
  const RestoreOptions &options = r.options;
  const std::string &target = r.target();
  r.server_plain = r.have_current && !r.current.encrypted;
  std::string error;
  const FileKeyRequest request{"'" + target + "'",
                               r.have_current || r.kept.encrypted
                                   ? WhenNotGiven::ask
                                   : WhenNotGiven::none};
  if (!r.current.too_large && !r.server_plain &&
      !obtain_file_key(options.file.filekey, request, r.server_key, error,
                       r.notices))
    return Outcome::refused_as(r.server_key.usage_error(), error);
  if (r.server_plain && options.file.filekey.given())
    return Outcome::refused("'" + target + "' is not encrypted and takes no "
                            "file key; nothing was written");
  r.current_readable =
      r.have_current && !r.current.too_large &&
      open_key_file_text(r.server_key.key().view(), r.current, error) &&
      parse_key_text(r.current.text.view(), target, r.current_keys).accepted;
  return Outcome::done();
}

// The backup's text, under the server's file key or its own, and its keys.
Outcome open_backup_text(Restore &r) {
  const std::string &target = r.target();
  std::string error;
  r.opens_with_server_key = !r.kept.encrypted;
  if (r.kept.encrypted) {
    std::string why;
    r.opens_with_server_key =
        open_key_file_text(r.server_key.key().view(), r.kept, why);
    // A wrong file key passes the container's padding check one time in
    // 256, and gives noise for the text: where the backup's own file key is
    // given, a text the server would not load is taken for that.
    if (r.opens_with_server_key && r.options.backup_filekey.given()) {
      keldra::KeyStore probe;
      r.opens_with_server_key =
          parse_key_text(r.kept.text.view(), r.at.given, probe).accepted;
    }
    if (!r.opens_with_server_key) {
      if (!r.options.backup_filekey.given() && !can_prompt())
        return Outcome::refused(
            "'" + r.at.given + "' does not open with the file key of '" +
            target + "' (it is from before a rekey); give its own with "
            "--backup-filekey-file, and restore seals its keys under the "
            "server's file key; restored as it is, the server's filekey "
            "setting would have to become that key. '" + target +
            "' is unchanged");
      const FileKeyRequest request{"'" + r.at.given + "'", WhenNotGiven::ask};
      if (!obtain_file_key(r.options.backup_filekey, request, r.backup_key,
                           error, r.notices))
        return Outcome::refused_as(r.backup_key.usage_error(),
                                   error + "; '" + target + "' is unchanged");
      if (!open_key_file_text(r.backup_key.key().view(), r.kept, error))
        return Outcome::refused(error + "; '" + target + "' is unchanged");
    }
  }
  const ParsedKeys parsed = parse_key_text(r.kept.text.view(), r.at.given,
                                           r.keys);
  r.notices.reports(parsed.reports);
  if (!parsed.accepted)
    return Outcome::refused("the server would refuse '" + r.at.given +
                            "'; '" + target + "' is unchanged");
  return Outcome::done();
}

// What goes in place: the backup's bytes where the server's key reads
// them, else its keys in the form the server is set for.
Outcome choose_bytes(Restore &r) {
  const std::string &target = r.target();
  r.bytes = r.kept.bytes.view();
  r.check_key = r.kept.encrypted && !r.opens_with_server_key ? &r.backup_key
                                                             : &r.server_key;
  if (!r.have_current || r.current.too_large || !r.current_readable) {
    if (r.have_current)
      r.warnings.push_back("'" + target + "' cannot be read" +
                           (r.current.too_large ? "" : " with this file key") +
                           "; the backup takes its place as it is");
  } else if (r.server_plain && r.kept.encrypted) {
    r.bytes = r.kept.text.view();
    r.check_key = &r.server_key;
    r.lines.push_back("'" + r.at.given + "' is encrypted; its keys are "
                      "written plain, as '" + target + "' is, so the "
                      "server's filekey setting stays empty");
  } else if (!r.server_plain &&
             (!r.kept.encrypted || !r.opens_with_server_key)) {
    if (!keyfile::seal_container_fresh(r.kept.text.view(),
                                       r.server_key.key().view(), r.resealed))
      return Outcome::refused("the random source failed; '" + target +
                              "' is unchanged");
    r.bytes = r.resealed;
    r.check_key = &r.server_key;
    r.lines.push_back("the keys of '" + r.at.given + "' are sealed under the "
                      "file key of '" + target + "', so the server's "
                      "filekey setting needs no change");
  }
  return Outcome::done();
}

// What loses data is a warning; the rest is what a restore does, said
// plainly.
void describe_restore(Restore &r, unsigned int keep) {
  const std::string &target = r.target();
  if (r.current_readable) {
    const KeyChanges changes = compare_keys(r.current_keys, r.keys);
    KeyChanges gains, losses = changes;
    gains.added = changes.added;
    losses.added.clear();
    r.warnings = describe(losses);
    std::vector<std::string> added = describe(gains);
    if (changes.none())
      added.push_back("the backup serves the same keys as '" + target + "'");
    r.lines.insert(r.lines.begin(), added.begin(), added.end());
  }
  r.lines.push_back("'" + target + "' is replaced by '" + r.at.given + "'");
  const std::vector<std::string> after =
      what_remains(r.backups, r.change.spot(), r.have_current && keep > 0,
                   r.have_current ? safefile::next_backup_number(
                                        r.change.spot(), r.backups,
                                        r.change.existing().st_uid)
                                  : 0,
                   *r.chosen, keep);
  r.lines.insert(r.lines.end(), after.begin(), after.end());
}

Outcome put_in_place(Restore &r, ChangeContext &context) {
  InstallPlan plan;
  plan.bytes = r.bytes;
  plan.replace = true;
  plan.like = r.chosen->st;
  plan.owner = r.options.owner;
  KeyFilePlan key_plan;
  key_plan.key = r.check_key;
  key_plan.expected = &r.keys;
  key_plan.old_keys = r.current_readable ? &r.current_keys : nullptr;
  key_plan.plugin = r.options.file.plugin;
  key_plan.algorithm = r.options.file.algorithm;
  key_plan.spare_backup = r.chosen->name;
  KeyFileSteps steps(r.change, key_plan, context, r.notices);
  return r.change.install(plan, &steps, r.notices);
}

int run_restore(const RestoreOptions &options, ChangeContext &context) {
  const SaidNotices notices;
  Restore r(options, notices);
  if (Outcome begun = r.change.begin(options.file.filename, notices,
                                     FileTransaction::KEY_FILE_LIMIT);
      !begun.ok())
    return said(begun);
  r.have_current = r.change.exists();
  std::string error;
  if (r.have_current && !read_key_file_fd(r.change.existing_fd(), r.target(),
                                          r.current, error))
    return refuse(error);
  for (Outcome (*step)(Restore &) : {choose_backup, read_backup,
                                     read_current_keys, open_backup_text,
                                     choose_bytes})
    if (Outcome done = step(r); !done.ok())
      return said(done);
  describe_restore(r, context.policy().backups);
  if (!agreed_to(r.warnings, options.yes, r.lines))
    return EXIT_REFUSED;
  const Outcome restored = put_in_place(r, context);
  if (restored.ok())
    say("restored '" + r.target() + "' from '" + r.at.given + "'");
  return said(restored);
}

} // namespace

CommandRun set_up_restore(CLI::App &command) {
  auto options = std::make_shared<RestoreOptions>();
  key_file_options(&command, options->file);
  command
      .add_option("--backup", options->backup,
                  "Which backup: N of NAME.~N~ (default: the newest)")
      ->type_name("N")
      ->transform(a_number(1, safefile::MAX_BACKUP_NUMBER, "backup number"));
  file_key_options(&command, options->backup_filekey, "backup-",
                   "backup's own (from before a rekey) ");
  yes_flag(&command, options->yes, "Go on without asking");
  command
      .add_option("--owner", options->owner,
                  "The owner of the restored file, if not the key file's; "
                  "with the key file gone, whose backups to restore "
                  "(default: theirs)")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
  return [options](ChangeContext &context) {
    options->backup_filekey.credential_name =
        options->file.filekey.credential_name;
    return run_restore(*options, context);
  };
}

} // namespace keldra_keys
