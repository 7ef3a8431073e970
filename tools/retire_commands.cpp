// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// rekey and remove: changes that can make data unreadable, so each says what
// it does first and goes on only on a yes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_key_rule.h"
#include "keyfile/file_key_setting.h"
#include "keyfile/folder_lock.h"
#include "keyfile/owners.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/key_changes.h"
#include "tools/key_file_change.h"
#include "tools/key_retirement.h"
#include "tools/key_generation.h"
#include "tools/system_credential.h"

namespace keldra_keys {

namespace {

// Below this a file key is weak against guessing: the container's key is
// derived from it by one SHA-1 pass.
constexpr size_t STRONG_FILE_KEY = 20;

// The ways an existing file fails to be a new file key the person can
// vouch for; empty when it is one. Nobody but the person may have put it
// there: one of root's files that srv renamed or linked to the name in
// srv's folder would seal the key file under root's secret, which srv,
// who knows its own keys, could then test guesses of.
std::string why_not_vouched(const FileChange &file, const FileKey &key) {
  const struct stat &st = file.existing();
  std::vector<std::string> faults;
  if (st.st_uid != geteuid())
    faults.push_back("it belongs to " + keyfile::user_name(st.st_uid) +
                     ", not to " + keyfile::user_name(geteuid()));
  if (st.st_nlink > 1)
    faults.push_back("it has other names (hard links), through which "
                     "others may know it");
  if (keyfile::others_control_names(file.spot().folder_stat, geteuid()))
    faults.push_back("it is in a folder that others can change, who could "
                     "have put it there");
  if ((st.st_mode & 077) != 0)
    faults.push_back("others can read or change it (mode " +
                     mode_text(st.st_mode) + ")");
  if (key.key().view().size() < STRONG_FILE_KEY)
    faults.push_back("its file key is " +
                     std::to_string(key.key().view().size()) +
                     " bytes, fewer than " + std::to_string(STRONG_FILE_KEY));
  std::string text;
  for (size_t i = 0; i < faults.size(); ++i)
    text += (i == 0 ? "" : i + 1 == faults.size() ? " and " : ", ") +
            faults[i];
  return text;
}

// The locks of the key file's folder and of the new file key's, taken in
// the one order every command takes two: two rekeys that each put the new
// file key in the other's folder never wait for each other. A path that
// cannot be reached is left for its change to say so.
int lock_both(const std::string &key_file, const std::string &new_key,
              keyfile::FolderLock &key_lock, keyfile::FolderLock &new_lock) {
  keyfile::PathSpot key_spot, new_spot;
  std::string error;
  if (!keyfile::locate(key_file, keyfile::LastLink::follow, key_spot, error) ||
      !keyfile::locate(new_key, keyfile::LastLink::follow, new_spot, error))
    return EXIT_OK;
  const bool new_first = keyfile::locks_first(new_spot, key_spot);
  if (new_first &&
      !new_lock.take(new_spot, 30, say, error, keyfile::LockFile::removed))
    return refuse(error);
  if (!key_lock.take(key_spot, 30, say, error))
    return refuse(error);
  if (!new_first &&
      !new_lock.take(new_spot, 30, say, error, keyfile::LockFile::removed))
    return refuse(error);
  return EXIT_OK;
}

} // namespace

int run_rekey(const RekeyOptions &options) {
  if (options.to_plain && options.new_filekey.given())
    return refuse("--to-plain takes no new file key");
  if (!options.to_plain && !options.new_filekey.given())
    return refuse("give the new file key (--new-filekey, --new-filekey-file, "
                  "--new-filekey-fd or --new-filekey-credential), or "
                  "--to-plain");
  if (options.new_filekey.ways() > 1)
    return refuse("give the new file key one way only: --new-filekey, "
                  "--new-filekey-file, --new-filekey-fd or "
                  "--new-filekey-credential");

  // A new file key named as a file that is not there yet is made here, by
  // this command alone: under the lock of its folder, so that no other
  // rekey can take it up meanwhile, and put in place before the key file
  // is sealed under it. A credential is made so too, sealed by
  // systemd-creds and opened again before it is written.
  FileChange new_key_file;
  FileKey new_key;
  bool make = false;
  std::string error;
  const FileKeySource &source = options.new_filekey;
  const bool as_credential = !source.credential.empty();
  const std::string new_path =
      as_credential ? (descriptor_named(source.credential) < 0
                           ? source.credential
                           : "")
                    : source.path();
  const bool new_path_is_file =
      !new_path.empty() && new_path.compare(0, 5, "/dev/") != 0 &&
      new_path.compare(0, 6, "/proc/") != 0;
  const std::string made_in =
      (as_credential ? "the credential '" : "'") + new_path + "'";
  keyfile::FolderLock key_lock, new_lock;
  if (!options.to_plain && new_path_is_file)
    if (const int status = lock_both(options.file.filename, new_path,
                                     key_lock, new_lock);
        status != EXIT_OK)
      return status;

  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.file.name();
  const bool was_encrypted = change.current.encrypted;
  if (options.to_plain && !was_encrypted)
    return refuse("'" + target + "' is plain already; nothing was written");

  // What the server is to read: a file-key file's bytes, which a
  // credential holds sealed.
  keyfile::SecretString held;
  std::string sealed;
  if (!options.to_plain && new_path_is_file) {
    if (const int status = new_key_file.begin(new_path, FileChange::REPLACE_LIMIT,
                                              keyfile::LockFile::removed);
        status != EXIT_OK)
      return status;
    make = !new_key_file.exists();
    if (make) {
      if (!random_hex(32, held))
        return refuse("the random source failed; nothing was written");
      held.value() += '\n';
      if (as_credential &&
          !seal_credential(held.view(), source.credential_name, sealed, error))
        return refuse(error + "; nothing was written");
      file_key_from_file_bytes(held.view(), made_in, new_key, error);
    } else {
      keyfile::SecretString opened;
      const std::string named = "'" + new_key_file.name() + "'";
      if ((as_credential &&
           !open_credential(new_key_file.old_bytes(), source.credential_name,
                            named, opened, error)) ||
          !file_key_from_file_bytes(as_credential ? opened.view()
                                                  : new_key_file.old_bytes(),
                                    named, new_key, error))
        return refuse(error + "; nothing was written");
      const std::string faults = why_not_vouched(new_key_file, new_key);
      if (!faults.empty())
        return refuse("'" + new_key_file.name() +
                      "' exists, and is no file key to seal '" + target +
                      "' under: " + faults +
                      ". Name a file that does not exist yet, and rekey "
                      "makes a new file key in it; nothing was written");
    }
  } else if (!options.to_plain) {
    if (!obtain_file_key(source, "the new key file", true, true, new_key,
                         error))
      return refuse_as(new_key.usage_error(), error);
    if (new_key.key().view().size() < STRONG_FILE_KEY)
      say_warning("the new file key is " +
                  std::to_string(new_key.key().view().size()) +
                  " bytes; with fewer than " +
                  std::to_string(STRONG_FILE_KEY) +
                  " it can be guessed (rekey makes a strong one in a file "
                  "that does not exist yet)");
  }
  if (!options.to_plain && was_encrypted &&
      new_key.key().view() == change.current.file_key.key().view())
    return refuse("the new file key is the one that opens '" + target +
                  "' already; nothing was written");

  std::vector<std::string> warnings;
  if (options.to_plain)
    warnings.push_back("'" + target + "' will hold its keys in the clear; "
                       "the server's filekey setting must then be empty");
  else
    warnings.push_back(
        "after this, only the new file key opens '" + target + "'" +
        (was_encrypted ? ", not the old one" : "") +
        (as_credential
             ? "; the server's unit must load the new credential before "
               "the server starts again (keldra-keys systemd-unit)"
             : "; the server's filekey setting must name it before the "
               "server starts again"));
  if (make)
    warnings.push_back("the new file key will be made in " + made_in);
  if (!agreed_to(warnings, options.yes))
    return EXIT_REFUSED;

  if (make) {
    InstallPlan plan;
    plan.bytes = as_credential ? std::string_view(sealed) : held.view();
    plan.owner = options.owner;
    if (as_credential) {
      // systemd reads it, as root: the old credential's owner and mode, or
      // the person's own.
      plan.server_reads = false;
      plan.like = change.current.file_key.credential_status();
    } else if (const auto &old = change.current.file_key.stored_status()) {
      // The new file-key file stands in for the old one: the server must
      // be able to read it as it read that one.
      plan.like = *old;
    } else {
      struct stat beside = change.file.existing();
      beside.st_mode = S_IFREG | 0600;
      plan.like = beside;
    }
    if (const int status = new_key_file.install(plan); status != EXIT_OK)
      return status;
  }
  const int status = finish_change(change, change.current.text.view(), new_key,
                                   !options.to_plain, options.file);
  if (status != EXIT_OK) {
    // Taken back only while nothing relies on it: not once the key file,
    // or any of its backups, may be sealed under it.
    const bool relied_on =
        change.file.committed() || change.file.sealed_backups();
    if (make && relied_on)
      say("the new file key in " + made_in + " is kept: " +
          (change.file.committed() ? "'" + target + "' is sealed under it"
                                   : "backups of '" + target +
                                         "' are sealed under it"));
    else if (make && new_key_file.take_back())
      say("removed the new file key in " + made_in + " again, as '" + target +
          "' was not changed");
    return status;
  }
  if (make)
    say("made a new file key in " + made_in + ", mode " +
        mode_text(new_key_file.written().st_mode) + ", owned by " +
        keyfile::owner_name(new_key_file.written().st_uid,
                            new_key_file.written().st_gid));
  say("'" + target + "' is " +
      (options.to_plain ? "plain now" : "encrypted under the new file key"));
  return status;
}

int run_remove(const RemoveOptions &options) {
  if (options.id == keldra::SYSTEM_KEY_ID)
    return refuse("key 1 is the system key, which the server needs to start; "
                  "it is never removed");
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.file.name();
  if (!change.keys.is_present(options.id))
    return misused("'" + target + "' has no key " + std::to_string(options.id) +
                  "; nothing was written");
  // Every line of the id goes: with only the last gone, an earlier one
  // would win again. A line in its place retires the id for good.
  const keyfile::SecretString text =
      retire_key(change.current.text.view(), options.id);
  if (!agreed_to({"data encrypted under key " + std::to_string(options.id) +
                  " can never be read again once the key is removed from '" +
                  target + "'"},
                 options.yes))
    return EXIT_REFUSED;
  const int status =
      finish_change(change, text.view(), change.current.file_key,
                    change.current.encrypted, options.file);
  if (status == EXIT_OK)
    say("removed key " + std::to_string(options.id) + " from '" + target +
        "'");
  return status;
}

} // namespace keldra_keys
