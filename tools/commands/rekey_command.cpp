// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// rekey: a key file sealed under a new file key, with a fresh salt, or
// decrypted for good; a change that can make data unreadable, so it says
// what it does first and goes on only on a yes.
//
// A new file key named as a file that is not there yet is made here, by
// this command alone: under the lock of its folder, so that no other rekey
// can take it up meanwhile, and put in place before the key file is sealed
// under it. A credential is made so too, sealed by systemd-creds and opened
// again before it is written. Each path is walked once, and each folder's
// lock taken once, the two folders' in the one order every command takes
// two.
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "safefile/folder_listing.h"
#include "safefile/folder_lock.h"
#include "safefile/owners.h"
#include "tools/change/file_transaction.h"
#include "tools/change/key_file_change.h"
#include "tools/commands/command_options.h"
#include "tools/commands/confirmation.h"
#include "tools/filekey/system_credential.h"
#include "tools/keytext/key_generation.h"
#include "tools/text/exit_status.h"

namespace keldra_keys {

namespace {

struct RekeyOptions {
  KeyFileOptions file;
  FileKeySource new_filekey;
  bool to_plain = false;
  bool yes = false;
  std::string owner; // of a new file-key file
};

// A rekey as it goes: the key file's change, and the new file key, read or
// made in a file of its own.
struct Rekey {
  Rekey(const RekeyOptions &given, const Notices &told)
      : options(given), notices(told) {}

  const RekeyOptions &options;
  const Notices &notices;
  bool as_credential = false;
  std::string new_path; // the new file key's file, where it is one
  bool new_key_in_file = false;
  std::string made_in; // the new file key's place, as messages name it
  KeyFileChange change;
  FileTransaction new_key_file;
  FileKey new_key;
  bool make = false;         // the new file key is made by this rekey
  keldra::SecretString held; // what the server is to read, when made
  std::string sealed;        // the same sealed as a credential

  const std::string &target() const { return change.file.name(); }
};

// Each is to be fixed on the command line, and so a usage error.
Outcome options_make_sense(const RekeyOptions &options) {
  if (options.to_plain && options.new_filekey.given())
    return Outcome::misused("--to-plain takes no new file key");
  if (!options.to_plain && !options.new_filekey.given())
    return Outcome::misused(
        "give the new file key (--new-filekey, --new-filekey-file, "
        "--new-filekey-fd or --new-filekey-credential), or --to-plain");
  if (options.new_filekey.ways() > 1)
    return Outcome::misused("give the new file key one way only: "
                            "--new-filekey, --new-filekey-file, "
                            "--new-filekey-fd or --new-filekey-credential");
  return Outcome::done();
}

// Where the new file key is: a file (or credential) it may be made in, or
// a stream or descriptor it is read from.
void place_new_key(Rekey &r) {
  const FileKeySource &source = r.options.new_filekey;
  r.as_credential = !source.credential.empty();
  r.new_path = r.as_credential ? (descriptor_named(source.credential) < 0
                                      ? source.credential
                                      : "")
                               : source.path();
  r.new_key_in_file = !r.options.to_plain && !r.new_path.empty() &&
                      r.new_path.compare(0, 5, "/dev/") != 0 &&
                      r.new_path.compare(0, 6, "/proc/") != 0;
  r.made_in = (r.as_credential ? "the credential '" : "'") + r.new_path + "'";
}

// Both paths walked, and both folders locked in the one order, so that two
// rekeys that each put the new file key in the other's folder never wait
// for each other; one folder is locked once. A new file key's path that
// cannot be walked is said where its file is opened, as the key file is
// read first.
Outcome walk_and_lock(Rekey &r, Outcome &new_walk,
                      safefile::PathSpot &new_spot,
                      safefile::FolderLock &new_lock) {
  safefile::PathSpot key_spot;
  if (Outcome walked = walk_to(r.options.file.filename, key_spot);
      !walked.ok())
    return walked;
  new_walk = r.new_key_in_file ? walk_to(r.new_path, new_spot)
                               : Outcome::done();
  const bool both = r.new_key_in_file && new_walk.ok();
  const bool one_folder =
      both && new_spot.folder_stat.st_dev == key_spot.folder_stat.st_dev &&
      new_spot.folder_stat.st_ino == key_spot.folder_stat.st_ino;
  const bool new_first =
      both && !one_folder && safefile::locks_first(new_spot, key_spot);
  const safefile::Notice notice = [&](const std::string &text) {
    r.notices.note(text);
  };
  safefile::Error error;
  safefile::FolderLock key_lock;
  if (new_first &&
      !new_lock.take(new_spot, notice, error, safefile::LockFile::removed))
    return Outcome::refused(error.message);
  if (!key_lock.take(key_spot, notice, error))
    return Outcome::refused(error.message);
  if (one_folder)
    new_lock = key_lock;
  else if (both && !new_first &&
           !new_lock.take(new_spot, notice, error, safefile::LockFile::removed))
    return Outcome::refused(error.message);
  return begin_change_locked(std::move(key_spot), std::move(key_lock),
                             r.options.file, r.change, r.notices);
}

// The ways an existing file fails to be a new file key the person can
// vouch for; empty when it is one. Nobody but the person may have put it
// there: one of root's files that srv renamed or linked to the name in
// srv's folder would seal the key file under root's secret, which srv,
// who knows its own keys, could then test guesses of.
std::string why_not_vouched(const FileTransaction &file, const FileKey &key) {
  const struct stat &st = file.existing();
  std::vector<std::string> faults;
  if (st.st_uid != geteuid())
    faults.push_back("it belongs to " + safefile::user_name(st.st_uid) +
                     ", not to " + safefile::user_name(geteuid()));
  if (st.st_nlink > 1)
    faults.push_back("it has other names (hard links), through which "
                     "others may know it");
  if (safefile::others_control_names(file.spot().folder_stat, geteuid()))
    faults.push_back("it is in a folder that others can change, who could "
                     "have put it there");
  if ((st.st_mode & 077) != 0)
    faults.push_back("others can read or change it (mode " +
                     safefile::mode_text(st.st_mode) + ")");
  if (!key.strong())
    faults.push_back("its file key is " +
                     std::to_string(key.key().view().size()) +
                     " bytes, fewer than " + std::to_string(STRONG_FILE_KEY));
  std::string text;
  for (size_t i = 0; i < faults.size(); ++i)
    text += (i == 0 ? "" : i + 1 == faults.size() ? " and " : ", ") +
            faults[i];
  return text;
}

// A new file key made now, where its file is not there yet: what the
// server is to read, sealed for systemd where it is a credential.
Outcome make_new_key(Rekey &r) {
  std::string error;
  if (!new_file_key(r.held))
    return Outcome::refused("the random source failed; nothing was written");
  if (r.as_credential &&
      !seal_credential(r.held.view(), r.options.new_filekey.credential_name,
                       r.sealed, error, r.notices))
    return Outcome::refused(error + "; nothing was written");
  file_key_from_file_bytes(r.held.view(), r.made_in, r.new_key, error,
                           r.notices);
  return Outcome::done();
}

// The file key in the new key's file that is there, if the person can
// vouch for it.
Outcome read_new_key(Rekey &r) {
  std::string error;
  keldra::SecretString opened;
  const std::string named = "'" + r.new_key_file.name() + "'";
  if ((r.as_credential &&
       !open_credential(r.new_key_file.old_bytes(),
                        r.options.new_filekey.credential_name, named, opened,
                        error, r.notices)) ||
      !file_key_from_file_bytes(r.as_credential
                                    ? opened.view()
                                    : r.new_key_file.old_bytes(),
                                named, r.new_key, error, r.notices))
    return Outcome::refused(error + "; nothing was written");
  const std::string faults = why_not_vouched(r.new_key_file, r.new_key);
  if (!faults.empty())
    return Outcome::refused(
        "'" + r.new_key_file.name() + "' exists, and is no file key to seal '" +
        r.target() + "' under: " + faults +
        ". Name a file that does not exist yet, and rekey makes a new file "
        "key in it; nothing was written");
  return Outcome::done();
}

// The new file key: from its file, made in it, or given another way.
Outcome resolve_new_key(Rekey &r, const Outcome &new_walk,
                        safefile::PathSpot new_spot,
                        safefile::FolderLock new_lock) {
  if (r.new_key_in_file) {
    if (!new_walk.ok())
      return new_walk;
    if (Outcome begun = r.new_key_file.begin_locked(
            std::move(new_spot), std::move(new_lock), r.notices);
        !begun.ok())
      return begun;
    r.make = !r.new_key_file.exists();
    return r.make ? make_new_key(r) : read_new_key(r);
  }
  if (r.options.to_plain)
    return Outcome::done();
  std::string error;
  const FileKeyRequest request{"the new key file", WhenNotGiven::ask,
                               Typed::twice};
  if (!obtain_file_key(r.options.new_filekey, request, r.new_key, error,
                       r.notices))
    return Outcome::refused_as(r.new_key.usage_error(), error);
  if (!r.new_key.strong())
    r.notices.warning(
        "the new file key is " + std::to_string(r.new_key.key().view().size()) +
        " bytes; with fewer than " + std::to_string(STRONG_FILE_KEY) +
        " it can be guessed (rekey makes a strong one in a file that does "
        "not exist yet)");
  return Outcome::done();
}

// What only the new file key (or no key at all) means, said before the yes.
std::vector<std::string> rekey_warnings(const Rekey &r) {
  const std::string &target = r.target();
  std::vector<std::string> warnings;
  if (r.options.to_plain)
    warnings.push_back("'" + target + "' will hold its keys in the clear; "
                       "the server's filekey setting must then be empty");
  else
    warnings.push_back(
        "after this, only the new file key opens '" + target + "'" +
        (r.change.current.encrypted ? ", not the old one" : "") +
        (r.as_credential
             ? "; the server's unit must load the new credential before "
               "the server starts again (keldra-keys systemd-unit)"
             : "; the server's filekey setting must name it before the "
               "server starts again"));
  if (r.make)
    warnings.push_back("the new file key will be made in " + r.made_in);
  return warnings;
}

// The new file key put in its file, with the owner and mode of the one it
// stands in for.
Outcome install_new_key(Rekey &r) {
  InstallPlan plan;
  plan.bytes = r.as_credential ? std::string_view(r.sealed) : r.held.view();
  plan.owner = r.options.owner;
  if (r.as_credential) {
    // systemd reads it, as root: the old credential's owner and mode, or
    // the person's own.
    plan.server_reads = false;
    plan.like = r.change.current.file_key.credential_status();
  } else if (const auto &old = r.change.current.file_key.stored_status()) {
    // The new file-key file stands in for the old one: the server must be
    // able to read it as it read that one.
    plan.like = *old;
  } else {
    struct stat beside = r.change.file.existing();
    beside.st_mode = S_IFREG | 0600;
    plan.like = beside;
  }
  return r.new_key_file.install(plan, nullptr, r.notices);
}

// After a key file that was not changed: the new file key taken back only
// while nothing relies on it, not once the key file, or any of its
// backups, may be sealed under it.
void take_back_new_key(Rekey &r) {
  const bool relied_on = r.change.file.committed() || r.change.sealed_backups;
  if (r.make && relied_on)
    say("the new file key in " + r.made_in + " is kept: " +
        (r.change.file.committed()
             ? "'" + r.target() + "' is sealed under it"
             : "backups of '" + r.target() + "' are sealed under it"));
  else if (r.make && r.new_key_file.take_back())
    say("removed the new file key in " + r.made_in + " again, as '" +
        r.target() + "' was not changed");
}

int run_rekey(const RekeyOptions &options, ChangeContext &context) {
  if (Outcome sense = options_make_sense(options); !sense.ok())
    return said(sense);
  const SaidNotices notices;
  Rekey r(options, notices);
  place_new_key(r);
  Outcome new_walk = Outcome::done();
  safefile::PathSpot new_spot;
  safefile::FolderLock new_lock;
  if (Outcome begun = walk_and_lock(r, new_walk, new_spot, new_lock);
      !begun.ok())
    return said(begun);
  if (options.to_plain && !r.change.current.encrypted)
    return refuse("'" + r.target() + "' is plain already; nothing was "
                  "written");
  if (Outcome resolved = resolve_new_key(r, new_walk, std::move(new_spot),
                                         std::move(new_lock));
      !resolved.ok())
    return said(resolved);
  if (!options.to_plain && r.change.current.encrypted &&
      r.new_key.key().view() == r.change.current.file_key.key().view())
    return refuse("the new file key is the one that opens '" + r.target() +
                  "' already; nothing was written");
  if (!agreed_to(rekey_warnings(r), options.yes))
    return EXIT_REFUSED;
  if (r.make)
    if (Outcome installed = install_new_key(r); !installed.ok())
      return said(installed);
  const NewKeyText next{r.change.current.text.view(), &r.new_key,
                        options.to_plain ? Sealing::plain : Sealing::sealed,
                        &r.change.keys};
  const Outcome finished =
      finish_change(r.change, next, options.file, context, notices);
  if (!finished.ok()) {
    const int status = said(finished);
    take_back_new_key(r);
    return status;
  }
  if (r.make)
    say("made a new file key in " + r.made_in + ", mode " +
        safefile::mode_text(r.new_key_file.written().st_mode) +
        ", owned by " +
        safefile::owner_name(r.new_key_file.written().st_uid,
                             r.new_key_file.written().st_gid));
  say("'" + r.target() + "' is " +
      (options.to_plain ? "plain now" : "encrypted under the new file key"));
  return EXIT_OK;
}

} // namespace

CommandRun set_up_rekey(CLI::App &command) {
  auto options = std::make_shared<RekeyOptions>();
  key_file_options(&command, options->file);
  file_key_options(&command, options->new_filekey, "new-", "new ");
  command.get_option("--new-filekey-file")
      ->description("The new file key's file: made now when it does not "
                    "exist, with the old file-key file's owner and mode; "
                    "else read (- for standard input)");
  command.add_flag("--to-plain", options->to_plain,
                   "Decrypt it for good instead: a plain key file");
  yes_flag(&command, options->yes,
           "Go on without asking: only the new file key opens it");
  command
      .add_option("--owner", options->owner,
                  "The owner of a new file-key file, if not the old one's")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
  command.get_option("--new-filekey-credential")
      ->description("The new file key's systemd encrypted credential: made "
                    "now, sealed by systemd-creds, when it does not exist; "
                    "else opened");
  return [options](ChangeContext &context) {
    options->new_filekey.credential_name =
        options->file.filekey.credential_name;
    return run_rekey(*options, context);
  };
}

} // namespace keldra_keys
