// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/file_change.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/text_block.h"
#include "keyfile/container.h"
#include "keyfile/file_wipe.h"
#include "keyfile/numbered_backups.h"
#include "keyfile/owners.h"
#include "keyfile/signal_cleanup.h"
#include "keyfile/staged_file.h"
#include "keyfile/whole_file.h"
#include "tools/audit_trail.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

// Replaces or creates one file under its folder's lock. begin() finds the name, takes the lock and
// holds the old file's bytes, status and descriptor; install() stages the new bytes, settles their
// owner and mode, and renames them into place. Both work from the same spot_, so begin() must have
// returned EXIT_OK before install() runs, and exists() then decides between replacing and
// creating. For a key file, install() also records the intent and may keep a backup before the
// rename. take_back() undoes only a file that install() newly created, and
// write_checked_to_standard_output() makes the same load check without touching a name.
std::string mode_text(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so four octal digits and the terminator are all that is
  // written: an st_mode of 0100644 gives "0644".
  std::snprintf(text, sizeof text, "%04o",
                static_cast<unsigned int>(mode & 07777));
  return text;
}

namespace {

// Whether a file at the name may be replaced: one of root's or the
// person's own, or one only the folder's owner (or root) can have put
// there. In a folder others can write, a stranger's file may be a trap:
// filled by root, it would stay the stranger's to read.
bool trusted_owner(uid_t owner, const struct stat &folder) {
  return owner == 0 || owner == geteuid() || owner == folder.st_uid ||
         !keyfile::others_can_write(folder);
}

// The owner, group and mode of the new file; false with the refusal said.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string note; // what the person should know of the mode
};

int decide_ownership(const InstallPlan &plan, const FileChange &change,
                     Ownership &out) {
  std::optional<keyfile::Owner> given;
  if (!plan.owner.empty()) {
    keyfile::Owner owner;
    std::string error;
    if (!keyfile::parse_owner(plan.owner, owner, error)) {
      say("--owner: " + error);
      return EXIT_USAGE;
    }
    given = owner;
  }
  if (change.exists() && plan.keeps_old_owner) {
    const struct stat &old = change.existing();
    out.uid = given ? given->uid : old.st_uid;
    out.gid = given ? given->gid : old.st_gid;
    out.mode = old.st_mode & 0777;
    // The file's owner, changing it, may keep only a group it is in; where
    // the group is given nothing by the mode, the owner's own group loses
    // no one anything.
    if (!given && out.uid == geteuid() && !keyfile::may_give_group(out.gid) &&
        (out.mode & 0070) == 0)
      out.gid = getegid();
    // A file that holds keys is for its owner, and its group where the
    // old mode let the group in: never for everybody.
    if (plan.secret && (out.mode & 0007) != 0) {
      out.note = "'" + change.name() + "' could be read or changed by " +
                 "every user (mode " + mode_text(old.st_mode) +
                 "); the new file is mode " + mode_text(out.mode & 0770);
      out.mode &= 0770;
    }
  } else if (given) {
    out.uid = given->uid;
    out.gid = given->gid;
    out.mode = 0600;
  } else if (plan.like) {
    out.uid = plan.like->st_uid;
    out.gid = plan.like->st_gid;
    out.mode = plan.like->st_mode & (plan.secret ? 0770 : 0777);
  } else {
    out.uid = geteuid();
    out.gid = getegid();
    out.mode = 0600;
  }
  return EXIT_OK;
}

// Who could have given a file that owner: root, and the owner where it
// is in the group; never the caller it failed for.
std::string who_may_give(uid_t uid, gid_t gid) {
  if (uid == geteuid())
    return "only root, or a member of " + keyfile::group_name(gid) +
           ", can give it that group: run keldra-keys as root";
  if (uid == 0)
    return "run keldra-keys as root";
  return "run keldra-keys as root or as " + keyfile::user_name(uid);
}

// The ending for refusals made before the rename, when the name still holds what begin() found, or
// still nothing.
std::string unchanged(const FileChange &change) {
  return change.exists() ? "'" + change.name() + "' is unchanged"
                         : "nothing was written";
}

} // namespace

int FileChange::begin(const std::string &path, size_t limit,
                      keyfile::LockFile lock_file) {
  std::string error;
  bool missing = false;
  if (!keyfile::locate(path, keyfile::LastLink::follow, spot_, error,
                       &missing))
    return refuse_as(missing, error);
  if (!lock_.take(spot_, 30, say, error, lock_file))
    return refuse(error);
  // Housekeeping, not the change: a folder that cannot be listed is said,
  // and left for the change itself to meet.
  std::vector<std::string> notices;
  if (!keyfile::remove_stale_files(spot_, notices, error))
    say_warning(error + ", so a file that a killed keldra-keys left there "
                "may remain");
  for (const std::string &notice : notices)
    say(notice);

  struct stat st {};
  if (fstatat(spot_.folder.get(), spot_.name.c_str(), &st,
              AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return refuse("can't look at '" + name() + "': " + strerror(errno));
    return EXIT_OK;
  }
  if (!S_ISREG(st.st_mode))
    return refuse("'" + name() + "' is " + keyfile::kind_of(st) +
                  "; keldra-keys writes only regular files, and left it as "
                  "it was");
  if (!trusted_owner(st.st_uid, spot_.folder_stat))
    return refuse("'" + name() + "' belongs to " +
                  keyfile::user_name(st.st_uid) +
                  ", in a folder that others can write, so anyone may have "
                  "put it there; keldra-keys does not "
                  "replace it, --force or not, and left it as it was");
  keldra::UniqueFd fd(openat(spot_.folder.get(), spot_.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || fstat(fd.get(), &opened) != 0 ||
      opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return refuse("'" + name() + "' changed as it was opened; nothing was "
                  "done (try again)");
  if (static_cast<unsigned long long>(opened.st_size) > limit)
    return refuse("'" + name() + "' is " + std::to_string(opened.st_size) +
                  " bytes, over the " + std::to_string(limit) +
                  (limit == keldra::MAX_KEY_FILE_SIZE
                       ? " the server reads"
                       : " keldra-keys replaces") +
                  "; nothing was written");
  if (!keyfile::read_whole_fd(fd.get(), name(), old_bytes_, error, limit))
    return refuse(error);
  existing_ = opened;
  existing_fd_ = std::move(fd);
  if (opened.st_nlink > 1)
    warn_of_other_names();
  return EXIT_OK;
}

void FileChange::warn_of_other_names() const {
  const struct stat &st = *existing_;
  // A backup that is this very file is what a change interrupted between
  // keeping it and the rename left: it stays the backup of this change.
  std::vector<keyfile::Backup> backups;
  std::string error;
  if (st.st_nlink == 2 &&
      keyfile::list_backups(spot_, st.st_uid, backups, error))
    for (const keyfile::Backup &b : backups)
      if (b.is_target && b.problem.empty()) {
        say("'" + keyfile::beside(spot_, b.name).given + "' is '" + name() +
            "' itself, as a change that was interrupted left it; it is the "
            "backup of this change");
        return;
      }
  say_warning("'" + name() + "' has " + std::to_string(st.st_nlink - 1) +
              " other name" + (st.st_nlink > 2 ? "s" : "") +
              " (hard links), which keep" + (st.st_nlink > 2 ? "" : "s") +
              " the old content after this change");
}

InstallPlan public_file_plan(std::string_view bytes) {
  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = true;
  plan.server_reads = false;
  plan.secret = false;
  plan.keeps_old_owner = false;
  struct stat like {};
  like.st_uid = geteuid();
  like.st_gid = getegid();
  like.st_mode = S_IFREG | 0644;
  plan.like = like;
  return plan;
}

int FileChange::install(const InstallPlan &plan) {
  const std::string &shown = name();
  if (exists() && !plan.replace)
    return refuse("'" + shown + "' exists; it is kept (--force replaces it)");
  Ownership owner{};
  if (const int status = decide_ownership(plan, *this, owner);
      status != EXIT_OK)
    return status;

  std::string error;
  keyfile::StagedFile staged;
  if (!staged.create(spot_, error) || !staged.write_all(plan.bytes, error))
    return refuse(error + "; " + unchanged(*this));

  if (plan.expected != nullptr) {
    LoadSettings settings;
    settings.plugin = plan.plugin;
    settings.filename = staged.descriptor_path();
    settings.shown = shown;
    settings.filekey = plan.key ? plan.key->setting() : "";
    settings.algorithm = plan.algorithm;
    std::string why;
    if (!serves_exactly(settings, *plan.expected, why))
      return refuse(why + "; " + unchanged(*this));
  }

  // Owner and mode once the bytes are checked: until now only the one who
  // runs the tool could open the file, so no one else could change what
  // keldra.so was given.
  if (!staged.give(owner.uid, owner.gid, owner.mode, error)) {
    if (errno == EPERM)
      error = "can't give the new '" + shown + "' the owner " +
              keyfile::owner_name(owner.uid, owner.gid) +
              (exists() ? " of the file it replaces" : "") + " (" +
              strerror(EPERM) + "); " + who_may_give(owner.uid, owner.gid);
    return refuse(error + ". " + unchanged(*this));
  }
  written_ = staged.status();

  ChangePolicy &policy = change_policy();
  std::string record;
  auto failed = [&](const std::string &why) {
    if (!record.empty())
      record_outcome(record, spot_.full(), "failed", why);
    keyfile::drop_backup(spot_, backup_);
    backup_ = keyfile::KeptBackup();
    // Backups sealed already stay sealed: say so, rather than "unchanged".
    if (sealed_backups_)
      return refuse(why + "; '" + shown + "' itself is as it was, but its "
                    "plain backups are sealed under the new file key now");
    return refuse(why + "; " + unchanged(*this));
  };
  std::vector<std::string> sealed;
  std::optional<keyfile::EndingSignalsHeld> held;
  if (plan.key_file) {
    keldra::KeyStore old_plain;
    const keldra::KeyStore *old_keys = plan.old_keys;
    if (old_keys == nullptr && exists() &&
        !keyfile::is_container(old_bytes()) &&
        parse_key_text(old_bytes(), shown, old_plain, false))
      old_keys = &old_plain;
    ChangeFacts facts;
    facts.file = spot_.full();
    facts.old_bytes = old_bytes();
    facts.new_bytes = plan.bytes;
    facts.old_keys = old_keys;
    facts.new_keys = plan.expected;
    facts.created = !exists();
    if (!record_intent(facts, record, error))
      return refuse(error);
    // From here to the outcome's record, an interrupt waits: it never
    // lands between the rename and the record that says it was made.
    held.emplace();

    const bool plain_to_sealed = plan.seal_plain_backups != nullptr &&
                                 exists() &&
                                 !keyfile::is_container(old_bytes());
    if (plain_to_sealed) {
      const bool all = keyfile::seal_plain_backups(
          spot_, existing_->st_uid, plan.seal_plain_backups->key().view(),
          sealed, error);
      sealed_backups_ = !sealed.empty();
      if (!all)
        return failed(error);
    }
    if (exists() && policy.backups > 0) {
      bool kept;
      if (plain_to_sealed) {
        std::string sealed_copy;
        kept = keyfile::seal_container_fresh(
                   old_bytes(), plan.seal_plain_backups->key().view(),
                   sealed_copy) &&
               keyfile::keep_backup_of(spot_, sealed_copy, *existing_,
                                       backup_, error);
      } else {
        kept = keyfile::keep_backup(spot_, existing_fd(), *existing_,
                                    backup_, error);
      }
      if (!kept) {
        backup_ = keyfile::KeptBackup();
        return failed(error);
      }
    }
  }

  if (!staged.commit(exists(), error)) {
    if (!exists() && error.find("exists") != std::string::npos)
      error = "'" + shown + "' exists; it is kept (--force replaces it)";
    return failed(error);
  }
  committed_ = true;
  made_ = !exists();
  if (!staged.sync_folder(error)) {
    if (!record.empty())
      record_outcome(record, spot_.full(), "unsynced", error);
    return refuse(error);
  }
  // What is at the name now must be what was checked: a writer of the
  // folder could have come between.
  struct stat named {};
  keyfile::SecretString back;
  std::string why;
  const bool same_file =
      fstatat(spot_.folder.get(), spot_.name.c_str(), &named,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_ino == written_.st_ino && named.st_dev == written_.st_dev &&
      lseek(staged.fd(), 0, SEEK_SET) == 0 &&
      keyfile::read_whole_fd(staged.fd(), shown, back, why) &&
      back.view() == plan.bytes;
  if (!same_file) {
    if (!record.empty())
      record_outcome(record, spot_.full(), "failed",
                     "changed by another program as it was put in place");
    return refuse("'" + shown + "' was changed by another program as it "
                  "was put in place; check it");
  }
  if (!record.empty())
    record_outcome(record, spot_.full(), "done", "");
  held.reset();

  if (!sealed.empty())
    say("sealed the plain backup" + std::string(sealed.size() > 1 ? "s" : "") +
        " of '" + shown + "' under its new file key, so that no plain copy "
        "of it remains");
  if (plan.key_file && exists() && policy.backups > 0) {
    std::vector<std::string> pruned;
    if (!keyfile::prune_backups(spot_, existing_->st_uid, policy.backups,
                                pruned, error, plan.spare_backup))
      say_warning("the change is made, but no old backup was removed: " +
                  error);
    for (const std::string &gone : pruned)
      say("removed the oldest backup '" + spot_.folder_path + "/" + gone +
          "' (--keep-backups " + std::to_string(policy.backups) + ")");
  }
  if (!owner.note.empty())
    say(owner.note);
  if (!exists() && plan.owner.empty() && !plan.like)
    say("wrote '" + shown + "', mode " + mode_text(written_.st_mode) +
        ", owned by " + keyfile::user_name(written_.st_uid) +
        (plan.server_reads
             ? "; the server's user must own it to read it (chown USER '" +
                   shown + "', or --owner next time)"
             : ""));
  return EXIT_OK;
}

// Removes the file only if the name still leads to the inode install() put there; a file someone
// else has since placed stays. After a failed removal made_ stays true, so a later call can try
// again, while after a success a second call returns false.
bool FileChange::take_back() {
  if (!made_)
    return false;
  struct stat named {};
  if (fstatat(spot_.folder.get(), spot_.name.c_str(), &named,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != written_.st_ino || named.st_dev != written_.st_dev)
    return false;
  const bool removed =
      keyfile::wipe_and_remove(spot_.folder.get(), spot_.name.c_str());
  if (removed)
    fsync(spot_.folder.get());
  made_ = !removed;
  return removed;
}

int write_checked_to_standard_output(std::string_view bytes, const FileKey &key,
                                     const keldra::KeyStore &expected,
                                     const std::string &plugin) {
  // Checked from memory alone: the plaintext never touches a disk.
  keldra::UniqueFd memory(memfd_create("keldra-key-file", MFD_CLOEXEC));
  // A short write counts as a failure too, since the check would then run on a cut-off file.
  if (!memory.valid() ||
      ::write(memory.get(), bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size()))
    return refuse("can't hold the key file in memory for its check");
  LoadSettings settings;
  settings.plugin = plugin;
  // Opening this path starts at offset 0 whatever the position of `memory`, so no rewind is needed
  // after the write. `memory` must stay open until the check has returned.
  settings.filename = "/proc/self/fd/" + std::to_string(memory.get());
  settings.shown = "standard output";
  settings.filekey = key.setting();
  std::string why;
  if (!serves_exactly(settings, expected, why))
    return refuse(why + "; nothing was written");
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? EXIT_OK : refuse("can't write the output");
}

} // namespace keldra_keys
