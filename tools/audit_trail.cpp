// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/audit_trail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "keyfile/digest.h"
#include "keyfile/owners.h"
#include "keyfile/path_walk.h"
#include "tools/json_text.h"
#include "tools/key_changes.h"
#include "tools/system_log.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

// One policy for the whole run, made at the first call; the options are written through the
// reference and the functions below read it back.
ChangePolicy &change_policy() {
  static ChangePolicy policy;
  return policy;
}

namespace {

// The text is 20 characters, as in 2026-01-02T03:04:05Z, so it fits the buffer with its ending
// zero. gmtime keeps it in UTC, as the Z says.
std::string now_utc() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return when;
}

// Names both users when the real and the effective one differ, as in "alice as root".
std::string user() {
  std::string name = keyfile::user_name(getuid());
  if (geteuid() != getuid())
    name += " as " + keyfile::user_name(geteuid());
  return name;
}

std::string ids_json(const std::vector<KeyChange> &changes) {
  std::vector<std::string> ids;
  for (const KeyChange &c : changes)
    ids.push_back(json_number(c.id));
  return json_array(ids);
}

// Eight bytes as hex text. The id is no secret: it only ties an outcome to its intent.
std::string change_id() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (unsigned char &b : bytes)
      b = static_cast<unsigned char>(rand());
  return keyfile::hex_text(bytes, sizeof bytes);
}

// The audit file, opened once for the whole run.
struct AuditFile {
  // Set before the first attempt, so a failure is remembered as well: later calls give the same
  // `error` and do not open again.
  bool tried = false;
  keldra::UniqueFd fd{-1};
  std::string error;
};

AuditFile &audit_file() {
  static AuditFile file;
  return file;
}

// Why the audit file at `spot`, open as `fd` with status `st`, is no place
// for the records; empty when it is one. One this run made is its own; one
// that was there must be the person's own, of one name, written by nobody
// else, in a folder where nobody else could have put it: srv could rename
// any of root's files in srv's folder to the name root gave.
std::string why_not_an_audit_file(const keyfile::PathSpot &spot,
                                  const struct stat &st, bool made) {
  if (!S_ISREG(st.st_mode))
    return "is " + keyfile::kind_of(st) + ", not a regular file";
  if (st.st_uid != geteuid())
    return "belongs to " + keyfile::user_name(st.st_uid) +
           ", who could rewrite the record; it must be " +
           keyfile::user_name(geteuid()) + "'s";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "can be written by other users, who could rewrite the record "
           "(chmod 600 it)";
  if (st.st_nlink != 1)
    return "has other names, through which it could be changed";
  if (!made && keyfile::others_control_names(spot.folder_stat, geteuid()))
    return "is in a folder that others can change, who could have put any "
           "file of " + keyfile::user_name(geteuid()) +
           "'s at its name; keep the audit log in a folder that only you "
           "and root can write";
  return "";
}

bool open_audit_file(std::string &error) {
  AuditFile &file = audit_file();
  const std::string &path = change_policy().audit_log;
  if (!file.tried) {
    file.tried = true;
    keyfile::PathSpot spot;
    std::string why;
    // Its own name is never followed: a link there could point anywhere.
    if (!keyfile::locate(path, keyfile::LastLink::keep, spot, why)) {
      file.error = why;
    } else {
      // Read too: the last byte tells whether a record was cut short.
      const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK |
                        O_CLOEXEC;
      file.fd = keldra::UniqueFd(
          openat(spot.folder.get(), spot.name.c_str(), flags));
      bool made = false;
      if (!file.fd.valid() && errno == ENOENT) {
        file.fd = keldra::UniqueFd(openat(spot.folder.get(),
                                          spot.name.c_str(),
                                          flags | O_CREAT | O_EXCL, 0600));
        made = file.fd.valid();
        // The folder synced, so that the new name is there for the first
        // record to rely on.
        if (made && (fchmod(file.fd.get(), 0600) != 0 ||
                     fsync(spot.folder.get()) != 0))
          file.error = std::string("was made, but its folder could not be "
                                   "synced: ") + strerror(errno);
      }
      const int open_errno = errno;
      struct stat st {};
      if (!file.fd.valid())
        file.error = open_errno == ELOOP
                         ? "is a symbolic link, which is never followed"
                     : open_errno == ENXIO
                         ? "is a socket, not a regular file"
                         : std::string("can't be opened: ") +
                               strerror(open_errno);
      else if (fstat(file.fd.get(), &st) != 0)
        file.error = std::string("can't be looked at: ") + strerror(errno);
      else if (file.error.empty())
        file.error = why_not_an_audit_file(spot, st, made);
      if (!file.error.empty()) {
        file.error = "the audit log '" + path + "' " + file.error;
        file.fd.close();
      }
    }
  }
  error = file.error;
  return file.fd.valid();
}

// Appends `line` on a line of its own, synced, under the file's own lock
// against another run that appends at once. A record the disk takes only
// in part is cut back off: no half record stays to be read as one.
bool append(const std::string &line, std::string &error) {
  const int fd = audit_file().fd.get();
  const std::string shown = "the audit log '" + change_policy().audit_log + "'";
  // Another run's append takes a moment: waited for by the clock, ten
  // seconds at most.
  struct timespec start {}, now {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        now.tv_sec - start.tv_sec >= 10) {
      error = "can't add a record to " + shown + " (" +
              (errno == EWOULDBLOCK ? std::string("another run holds it")
                                    : strerror(errno)) +
              ")";
      return false;
    }
    usleep(20 * 1000);
  }
  struct stat st {};
  char last = '\n';
  std::string text = line + "\n";
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    text = "\n" + text; // a record cut short before: this one stands apart
  size_t done = 0;
  int e = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      e = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (e == 0 && fsync(fd) != 0)
    e = errno;
  if (e != 0 && done > 0 && ftruncate(fd, st.st_size) == 0)
    fsync(fd);
  flock(fd, LOCK_UN);
  if (e != 0) {
    error = "can't add a record to " + shown + " (" + strerror(e) + ")";
    return false;
  }
  return true;
}

// The line to the audit file, when there is one, and then to the system
// log; false when the file did not take it. One the system log did not take
// is said.
bool record(const std::string &line, std::string &error) {
  const std::string &audit_log = change_policy().audit_log;
  if (!audit_log.empty()) {
    if (!open_audit_file(error) || !append(line, error))
      return false;
  }
  if (system_log_reachable(audit_log)) {
    std::string why;
    if (!send_to_system_log(line, why))
      say_warning("the system log did not take a record of this change (" +
                  why + ")" +
                  (audit_log.empty() ? "; it is recorded nowhere"
                                     : "; it is in '" + audit_log + "'"));
  }
  return true;
}

} // namespace

// Gathers the fields in the order they are to be read, then hands them to record as one JSON
// object. `change` is set even when the record fails.
bool record_intent(const ChangeFacts &facts, std::string &change,
                   std::string &error) {
  const ChangePolicy &policy = change_policy();
  change = change_id();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"time", json_string(now_utc())},
      {"event", json_string("intent")},
      {"change", json_string(change)},
      {"command", json_string(policy.command)},
      {"user", json_string(user())}};
  // Under sudo the ids of the process are normally those of the target user, so the person who
  // called it is known only from this variable.
  if (const char *sudo_user = std::getenv("SUDO_USER"))
    fields.push_back({"sudo_user", json_string(sudo_user)});
  fields.push_back({"file", json_string(facts.file)});
  fields.push_back({"created", json_bool(facts.created)});
  // Without new keys the record has no id fields at all; the two digests still tell what changed.
  if (facts.new_keys != nullptr) {
    // Stands in for old keys that are absent or unknown, so every new key then counts as added.
    // The "old_keys" field below tells the unknown case from a file that is really new.
    static const keldra::KeyStore none;
    const KeyChanges changes =
        compare_keys(facts.old_keys ? *facts.old_keys : none, *facts.new_keys);
    fields.push_back({"added", ids_json(changes.added)});
    if (facts.old_keys != nullptr || facts.created) {
      // A key whose length changed is listed as changed too; the record has no field of its own
      // for it.
      std::vector<KeyChange> changed = changes.changed;
      changed.insert(changed.end(), changes.resized.begin(),
                     changes.resized.end());
      fields.push_back({"removed", ids_json(changes.removed)});
      fields.push_back({"changed", ids_json(changed)});
    } else {
      fields.push_back({"old_keys", json_string("unknown")});
    }
  }
  // The bare word is JSON's null, not a string: a created file has no old content, which differs
  // from an old file that was empty.
  fields.push_back({"old_sha256", facts.created
                                      ? "null"
                                      : json_string(keyfile::sha256_hex(
                                            facts.old_bytes))});
  fields.push_back(
      {"new_sha256", json_string(keyfile::sha256_hex(facts.new_bytes))});
  if (!record(json_object(fields), error)) {
    error += "; nothing was changed";
    return false;
  }
  return true;
}

// Returns nothing because the change is already over: a record that fails here is said and undoes
// nothing.
void record_outcome(const std::string &change, const std::string &file,
                    const std::string &outcome, const std::string &reason) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"time", json_string(now_utc())},
      {"event", json_string(outcome)},
      {"change", json_string(change)},
      {"command", json_string(change_policy().command)},
      {"file", json_string(file)}};
  if (!reason.empty())
    fields.push_back({"reason", json_string(reason)});
  std::string error;
  if (!record(json_object(fields), error))
    say(error + "; the change itself is as said");
}

} // namespace keldra_keys
