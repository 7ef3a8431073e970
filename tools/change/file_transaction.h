// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A change of one file as one transaction, in an order that a kill or a
// failure at any system call cannot break:
//
//   begin()    the path walked safely; the folder's lock taken; staged files
//              a killed run left removed; what is at the name opened
//              (never through a link, never a FIFO) and read, under the lock
//   install()  the new bytes staged whole and synced; checked; given their
//              owner and mode; what the kind of file asks before the commit
//              (for a key file: the intent recorded, signals that end the
//              process held, the old file kept as a backup); one rename; the
//              folder synced (a failure is an error); what it asks after
//              (the outcome recorded, a plain key file that a container
//              replaced zeroed once no name is left to it, the signals let
//              through, the oldest backups pruned)
//
// Until the rename, nothing that existed is renamed over, removed or
// changed, and a failure before it is rolled back: a kill at any point
// leaves the old file whole, or the new one with every older version.
//
// The transaction prints nothing: each step returns what it came to (an
// Outcome), and what a person should know on the way goes to the Notices
// the command gives it.
//
// Who owns the new file: the owner, group and mode of the file it replaces
// (others lose what the old mode gave them, for a file that holds keys);
// --owner's where given; or, for a new file, those of the file it stands in
// for, else the person's own, mode 0600. A file others are meant to read
// (metrics, a drop-in) is always a new one of the person's own, mode 0644,
// whatever stood at the name. A file at the name that belongs to
// someone who is neither root, the person, nor the folder's owner, or that
// a stranger could have put in a folder others can write, is never
// replaced.
#ifndef KELDRA_TOOLS_CHANGE_FILE_TRANSACTION_H
#define KELDRA_TOOLS_CHANGE_FILE_TRANSACTION_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/secret_string.h"
#include "core/text_block.h"
#include "safefile/folder_lock.h"
#include "safefile/path_walk.h"
#include "safefile/staged_file.h"
#include "tools/text/notices.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

struct InstallPlan {
  std::string_view bytes;
  bool replace = false; // a file at the name may be replaced
  std::string owner;    // --owner USER[:GROUP], or empty
  // For a new file: the file it stands in for, whose owner, group and mode
  // it takes (the old file-key file, for a new one).
  std::optional<struct stat> like;
  // Who reads it: the server (a key file, a file-key file), whose user a new
  // file of someone else's is said to need; or systemd or a monitor, as
  // root or as anyone.
  bool server_reads = true;
  // What it holds is secret, so that others lose what the mode of a file it
  // replaces gave them; not so for metrics or a unit's drop-in, which others
  // are meant to read.
  bool secret = true;
  // Whether a file it replaces gives it its owner, group and mode; not so
  // for a public file, whose old mode anyone may have chosen.
  bool keeps_old_owner = true;
};

// The plan for a file that others are meant to read and no server does
// (metrics, a unit's drop-in): it may replace what is at the name, and is
// the person's own, mode 0644, whatever was there.
InstallPlan public_file_plan(std::string_view bytes);

// What a kind of file adds to the transaction, in the order install() calls
// it (key_file_steps.h). A step that returns false stops the change with
// the reason in `why`.
class TransactionSteps {
public:
  virtual ~TransactionSteps() = default;
  // The new bytes, staged whole and synced and open as `staged_path`, that
  // nobody else can open yet: are they what may be put in place?
  virtual bool check(const std::string &staged_path, std::string &why) = 0;
  // Owner and mode given: before the commit of `bytes`, what must be on
  // disk first. A refusal here leaves nothing to take back.
  virtual bool before_commit(std::string_view bytes, std::string &why) = 0;
  // What must be kept before the rename; a failure is rolled back.
  virtual bool keep_old_versions(std::string &why) = 0;
  // The change was not made: what the steps made is taken back. The words
  // that end the refusal in place of "'NAME' is unchanged", or empty.
  virtual std::string rolled_back(const std::string &why) = 0;
  // In place, but the folder could not be synced (`why`).
  virtual void unsynced(const std::string &why) = 0;
  // In place, but what is at the name is not what was checked.
  virtual void replaced_meanwhile() = 0;
  // In place and synced.
  virtual void committed() = 0;
};

// The most that is read of a file to be replaced, and whose limit it is:
// a refusal names the one it keeps to.
struct ReadLimit {
  size_t bytes;
  const char *kept_by; // "the server reads", ...
};

class FileTransaction {
public:
  // A key file: as much as the server reads.
  static constexpr ReadLimit KEY_FILE_LIMIT{keldra::MAX_KEY_FILE_SIZE,
                                            "the server reads"};
  // The largest file replaced when the caller does not say: larger than
  // any key file, and small enough to hold.
  static constexpr ReadLimit REPLACE_LIMIT{64u << 20, "keldra-keys replaces"};
  // The largest public file replaced (metrics, a drop-in): far larger than
  // any the tool writes.
  static constexpr ReadLimit PUBLIC_FILE_LIMIT{1u << 20,
                                               "keldra-keys replaces"};

  // Locates `path` (following the person's own link, where that is safe),
  // takes its folder's lock and reads what is there, which may be at most
  // `limit` bytes. The lock file stays where a key file lives (`kept`);
  // elsewhere one this run made goes with the lock.
  Outcome begin(const std::string &path, const Notices &notices,
                ReadLimit limit = REPLACE_LIMIT,
                safefile::LockFile lock_file = safefile::LockFile::kept);
  // The same for a path the caller walked and whose folder's lock it took
  // already, with another, in the one order (rekey).
  Outcome begin_locked(safefile::PathSpot spot, safefile::FolderLock lock,
                       const Notices &notices,
                       ReadLimit limit = REPLACE_LIMIT);

  bool exists() const { return existing_.has_value(); }
  const struct stat &existing() const { return *existing_; }
  int existing_fd() const { return existing_fd_.get(); }
  // The bytes at the name, read under the lock; empty for no file.
  std::string_view old_bytes() const { return old_bytes_.view(); }
  const safefile::PathSpot &spot() const { return spot_; }
  // The file's name as the person gave it.
  const std::string &name() const { return spot_.given; }
  // "'NAME' is unchanged", or "nothing was written" for a new file.
  std::string unchanged() const;

  // Puts `plan.bytes` at the name, with what `steps` (or none) adds.
  Outcome install(const InstallPlan &plan, TransactionSteps *steps,
                  const Notices &notices);

  // After install(): the new file's status, and whether it was put at the
  // name (if perhaps not synced).
  const struct stat &written() const { return written_; }
  bool committed() const { return committed_; }

  // Takes back a new file that install() made and nothing came to rely on:
  // the new file key of a rekey whose key file was not changed. True when
  // it was removed.
  bool take_back();

private:
  Outcome read_existing(ReadLimit limit, const Notices &notices);
  void warn_of_other_names(const Notices &notices) const;
  Outcome roll_back(const std::string &why, TransactionSteps *steps);
  bool still_what_was_checked(const safefile::StagedFile &staged,
                              std::string_view bytes) const;

  safefile::PathSpot spot_;
  safefile::FolderLock lock_;
  std::optional<struct stat> existing_;
  keldra::UniqueFd existing_fd_{-1};
  keldra::SecretString old_bytes_;
  struct stat written_ {};
  bool made_ = false;
  bool committed_ = false;
};

// Walks `path` as begin() does, for a caller that takes the lock itself.
Outcome walk_to(const std::string &path, safefile::PathSpot &spot);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_FILE_TRANSACTION_H
