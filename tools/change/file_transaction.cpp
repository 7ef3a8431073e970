// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/file_transaction.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/text_block.h"
#include "safefile/file_wipe.h"
#include "safefile/folder_listing.h"
#include "safefile/numbered_backups.h"
#include "safefile/owners.h"
#include "safefile/whole_file.h"

namespace keldra_keys {

namespace {

// Whether a file at the name may be replaced: one of root's or the
// person's own, or one only the folder's owner (or root) can have put
// there. In a folder others can write, a stranger's file may be a trap:
// filled by root, it would stay the stranger's to read.
bool trusted_owner(uid_t owner, const struct stat &folder) {
  return owner == 0 || owner == geteuid() || owner == folder.st_uid ||
         !safefile::others_can_write(folder);
}

// The owner, group and mode of the new file.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string note; // what the person should know of the mode
};

Outcome decide_ownership(const InstallPlan &plan, const FileTransaction &change,
                         Ownership &out) {
  std::optional<safefile::Owner> given;
  if (!plan.owner.empty()) {
    safefile::Owner owner;
    safefile::Error error;
    if (!safefile::parse_owner(plan.owner, owner, error))
      return Outcome::misused("--owner: " + error.message);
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
    if (!given && out.uid == geteuid() && !safefile::may_give_group(out.gid) &&
        (out.mode & 0070) == 0)
      out.gid = getegid();
    // A file that holds keys is for its owner, and its group where the
    // old mode let the group in: never for everybody.
    if (plan.secret && (out.mode & 0007) != 0) {
      out.note = "'" + change.name() + "' could be read or changed by " +
                 "every user (mode " + safefile::mode_text(old.st_mode) +
                 "); the new file is mode " + safefile::mode_text(out.mode & 0770);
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
  return Outcome::done();
}

// Who could have given a file that owner: root, and the owner where it
// is in the group; never the caller it failed for.
std::string who_may_give(uid_t uid, gid_t gid) {
  if (uid == geteuid())
    return "only root, or a member of " + safefile::group_name(gid) +
           ", can give it that group: run keldra-keys as root";
  if (uid == 0)
    return "run keldra-keys as root";
  return "run keldra-keys as root or as " + safefile::user_name(uid);
}

} // namespace

Outcome walk_to(const std::string &path, safefile::PathSpot &spot) {
  safefile::Error error;
  if (!safefile::locate(path, safefile::LastLink::follow, spot, error))
    return Outcome::refused_as(error.fault == safefile::Fault::missing,
                               error.message);
  return Outcome::done();
}

std::string FileTransaction::unchanged() const {
  return exists() ? "'" + name() + "' is unchanged" : "nothing was written";
}

Outcome FileTransaction::begin(const std::string &path, const Notices &notices,
                               ReadLimit limit, safefile::LockFile lock_file) {
  safefile::PathSpot spot;
  if (Outcome walked = walk_to(path, spot); !walked.ok())
    return walked;
  safefile::FolderLock lock;
  safefile::Error error;
  if (!lock.take(
          spot, [&](const std::string &text) { notices.note(text); }, error,
          lock_file))
    return Outcome::refused(error.message);
  return begin_locked(std::move(spot), std::move(lock), notices, limit);
}

Outcome FileTransaction::begin_locked(safefile::PathSpot spot,
                                      safefile::FolderLock lock,
                                      const Notices &notices,
                                      ReadLimit limit) {
  spot_ = std::move(spot);
  lock_ = std::move(lock);
  // Housekeeping, not the change: a folder that cannot be listed is said,
  // and left for the change itself to meet.
  std::vector<std::string> removed;
  safefile::Error error;
  if (!safefile::remove_stale_files(spot_, removed, error))
    notices.warning(error.message + ", so a file that a killed keldra-keys "
                    "left there may remain");
  for (const std::string &notice : removed)
    notices.note(notice);
  return read_existing(limit, notices);
}

// What is at the name, looked at without following it, opened, and read
// under the lock.
Outcome FileTransaction::read_existing(ReadLimit limit,
                                       const Notices &notices) {
  struct stat st {};
  if (fstatat(spot_.folder.get(), spot_.name.c_str(), &st,
              AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return Outcome::refused("can't look at '" + name() + "': " +
                              strerror(errno));
    return Outcome::done();
  }
  if (!S_ISREG(st.st_mode))
    return Outcome::refused("'" + name() + "' is " + safefile::kind_of(st) +
                            "; keldra-keys writes only regular files, and "
                            "left it as it was");
  if (!trusted_owner(st.st_uid, spot_.folder_stat))
    return Outcome::refused(
        "'" + name() + "' belongs to " + safefile::user_name(st.st_uid) +
        ", in a folder that others can write, so anyone may have put it "
        "there; keldra-keys does not replace it, --force or not, and left "
        "it as it was");
  keldra::UniqueFd fd(openat(spot_.folder.get(), spot_.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || fstat(fd.get(), &opened) != 0 ||
      opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return Outcome::refused("'" + name() + "' changed as it was opened; "
                            "nothing was done (try again)");
  if (static_cast<unsigned long long>(opened.st_size) > limit.bytes)
    return Outcome::refused("'" + name() + "' is " +
                            std::to_string(opened.st_size) + " bytes, over the " +
                            std::to_string(limit.bytes) + " " + limit.kept_by +
                            "; nothing was written");
  safefile::Error error;
  if (!safefile::read_whole_fd(fd.get(), "'" + name() + "'", old_bytes_,
                               error, limit.bytes))
    return Outcome::refused(error.message);
  existing_ = opened;
  existing_fd_ = std::move(fd);
  if (opened.st_nlink > 1)
    warn_of_other_names(notices);
  return Outcome::done();
}

void FileTransaction::warn_of_other_names(const Notices &notices) const {
  const struct stat &st = *existing_;
  // A backup that is this very file is what a change interrupted between
  // keeping it and the rename left: it stays the backup of this change.
  std::vector<safefile::Backup> backups;
  safefile::Error error;
  if (st.st_nlink == 2 &&
      safefile::list_backups(spot_, st.st_uid, backups, error))
    for (const safefile::Backup &b : backups)
      if (b.is_target && b.problem.empty()) {
        notices.note("'" + safefile::beside(spot_, b.name).given + "' is '" +
                     name() + "' itself, as a change that was interrupted "
                     "left it; it is the backup of this change");
        return;
      }
  notices.warning("'" + name() + "' has " + std::to_string(st.st_nlink - 1) +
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

Outcome FileTransaction::install(const InstallPlan &plan,
                                 TransactionSteps *steps,
                                 const Notices &notices) {
  const std::string &shown = name();
  if (exists() && !plan.replace)
    return Outcome::refused("'" + shown + "' exists; it is kept (--force "
                            "replaces it)");
  Ownership owner{};
  if (Outcome decided = decide_ownership(plan, *this, owner); !decided.ok())
    return decided;

  safefile::Error error;
  safefile::StagedFile staged;
  if (!staged.create(spot_, error) || !staged.write_all(plan.bytes, error))
    return Outcome::refused(error.message + "; " + unchanged());
  std::string why;
  if (steps != nullptr && !steps->check(staged.descriptor_path(), why))
    return Outcome::refused(why + "; " + unchanged());

  // Owner and mode once the bytes are checked: until now only the one who
  // runs the tool could open the file, so no one else could change what
  // keldra.so was given.
  if (!staged.give(owner.uid, owner.gid, owner.mode, error)) {
    if (error.fault == safefile::Fault::not_permitted)
      error.message = "can't give the new '" + shown + "' the owner " +
                      safefile::owner_name(owner.uid, owner.gid) +
                      (exists() ? " of the file it replaces" : "") + " (" +
                      strerror(EPERM) + "); " +
                      who_may_give(owner.uid, owner.gid);
    return Outcome::refused(error.message + ". " + unchanged());
  }
  written_ = staged.status();
  if (steps != nullptr) {
    if (!steps->before_commit(plan.bytes, why))
      return Outcome::refused(why);
    if (!steps->keep_old_versions(why))
      return roll_back(why, steps);
  }

  if (!staged.commit(exists(), error)) {
    if (!exists() && error.fault == safefile::Fault::name_taken)
      error.message = "'" + shown + "' exists; it is kept (--force replaces "
                      "it)";
    return roll_back(error.message, steps);
  }
  committed_ = true;
  made_ = !exists();
  if (!staged.sync_folder(error)) {
    if (steps != nullptr)
      steps->unsynced(error.message);
    return Outcome::refused(error.message);
  }
  // What is at the name now must be what was checked: a writer of the
  // folder could have come between.
  if (!still_what_was_checked(staged, plan.bytes)) {
    if (steps != nullptr)
      steps->replaced_meanwhile();
    return Outcome::refused("'" + shown + "' was changed by another program "
                            "as it was put in place; check it");
  }
  if (steps != nullptr)
    steps->committed();
  if (!owner.note.empty())
    notices.note(owner.note);
  if (!exists() && plan.owner.empty() && !plan.like)
    notices.note(
        "wrote '" + shown + "', mode " + safefile::mode_text(written_.st_mode) +
        ", owned by " + safefile::user_name(written_.st_uid) +
        (plan.server_reads
             ? "; the server's user must own it to read it (chown USER '" +
                   shown + "', or --owner next time)"
             : ""));
  return Outcome::done();
}

Outcome FileTransaction::roll_back(const std::string &why,
                                   TransactionSteps *steps) {
  const std::string left = steps != nullptr ? steps->rolled_back(why) : "";
  return Outcome::refused(why + "; " + (left.empty() ? unchanged() : left));
}

bool FileTransaction::still_what_was_checked(
    const safefile::StagedFile &staged, std::string_view bytes) const {
  struct stat named {};
  keldra::SecretString back;
  safefile::Error why;
  return fstatat(spot_.folder.get(), spot_.name.c_str(), &named,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_ino == written_.st_ino && named.st_dev == written_.st_dev &&
         lseek(staged.fd(), 0, SEEK_SET) == 0 &&
         safefile::read_whole_fd(staged.fd(), "'" + name() + "'", back, why) &&
         back.view() == bytes;
}

bool FileTransaction::take_back() {
  if (!made_)
    return false;
  struct stat named {};
  if (fstatat(spot_.folder.get(), spot_.name.c_str(), &named,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != written_.st_ino || named.st_dev != written_.st_dev)
    return false;
  // Only the very file written: another writer of the folder may put a
  // file of its own at the name between that look and the wipe's open.
  const bool removed = safefile::wipe_and_remove(
      spot_.folder.get(), spot_.name.c_str(), &written_);
  if (removed)
    fsync(spot_.folder.get());
  made_ = !removed;
  return removed;
}

} // namespace keldra_keys
