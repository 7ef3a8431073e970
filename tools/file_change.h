// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A change of one file as one transaction, in an order that a kill or a
// failure at any system call cannot break:
//
//   begin()    the path walked safely; the folder's lock taken; staged files
//              a killed run left removed; what is at the name opened
//              (never through a link, never a FIFO) and read, under the lock
//   install()  the new bytes staged whole and synced; checked through
//              keldra.so, for a key file; the intent recorded; signals that
//              end the process held; the old file kept as a new backup,
//              under a name no file had (or the one an interrupted change
//              kept of it); one rename; the folder synced (a failure is an
//              error); the outcome recorded; the signals let through; and
//              only then the oldest backups pruned
//
// Until the rename, nothing that existed is renamed over, removed or
// changed, and a failure before it takes back the backup it made, by its
// identity: a kill at any point leaves the old file whole, or the new one
// with every older version still there.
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
#ifndef KELDRA_TOOLS_FILE_CHANGE_H
#define KELDRA_TOOLS_FILE_CHANGE_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/key_store.h"
#include "keyfile/folder_lock.h"
#include "keyfile/numbered_backups.h"
#include "keyfile/path_walk.h"
#include "keyfile/secret_string.h"
#include "tools/file_key_input.h"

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

  // A key file: recorded, its replaced file kept as a backup, and checked
  // through keldra.so under `key` to serve exactly `expected`.
  bool key_file = false;
  const FileKey *key = nullptr;
  const keldra::KeyStore *expected = nullptr;
  const keldra::KeyStore *old_keys = nullptr; // where known
  std::string plugin;
  std::string algorithm = "aes_cbc";
  // When a plain key file becomes an encrypted one: the file key that its
  // plain backups are sealed under, so that no plain copy remains.
  const FileKey *seal_plain_backups = nullptr;
  // A backup that pruning leaves, kept besides the newest: the one a
  // restore came from, so that a retry finds it.
  std::string spare_backup;
};

// The plan for a file that others are meant to read and no server does
// (metrics, a unit's drop-in): it may replace what is at the name, and is
// the person's own, mode 0644, whatever was there.
InstallPlan public_file_plan(std::string_view bytes);

class FileChange {
public:
  // Locates `path` (following the person's own link, where that is safe),
  // takes its folder's lock and reads what is there, which may be at most
  // `limit` bytes. The lock file stays where a key file lives (`kept`);
  // elsewhere one this run made goes with the lock. The exit status: 0 to
  // go on, else that of a refusal that has been said.
  int begin(const std::string &path, size_t limit = REPLACE_LIMIT,
            keyfile::LockFile lock_file = keyfile::LockFile::kept);

  // The largest file replaced when the caller does not say: larger than
  // any key file, and small enough to hold.
  static constexpr size_t REPLACE_LIMIT = 64u << 20;

  bool exists() const { return existing_.has_value(); }
  const struct stat &existing() const { return *existing_; }
  int existing_fd() const { return existing_fd_.get(); }
  // The bytes at the name, read under the lock; empty for no file.
  std::string_view old_bytes() const { return old_bytes_.view(); }
  const keyfile::PathSpot &spot() const { return spot_; }
  // The file's name as the person gave it.
  const std::string &name() const { return spot_.given; }

  // Puts `plan.bytes` at the name. The exit status; every refusal said,
  // with what was left as it was.
  int install(const InstallPlan &plan);

  // After install(): the new file's status.
  const struct stat &written() const { return written_; }
  // Whether the new file was put at the name (if perhaps not synced), and
  // whether plain backups were sealed under a new file key: either way,
  // something relies on that file key now.
  bool committed() const { return committed_; }
  bool sealed_backups() const { return sealed_backups_; }

  // Takes back a new file that install() made and nothing came to rely on:
  // the new file key of a rekey whose key file was not changed. True when
  // it was removed.
  bool take_back();

private:
  void warn_of_other_names() const;

  keyfile::PathSpot spot_;
  keyfile::FolderLock lock_;
  std::optional<struct stat> existing_;
  keldra::UniqueFd existing_fd_{-1};
  keyfile::SecretString old_bytes_;
  keyfile::KeptBackup backup_;
  struct stat written_ {};
  bool made_ = false;
  bool committed_ = false;
  bool sealed_backups_ = false;
};

// The exit status of writing a key file's bytes to standard output, once
// keldra.so loaded them from memory and served `expected` from them.
int write_checked_to_standard_output(std::string_view bytes, const FileKey &key,
                                     const keldra::KeyStore &expected,
                                     const std::string &plugin);

// "0600"
std::string mode_text(mode_t mode);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILE_CHANGE_H
