// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/audit_trail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "keyfile/digest.h"
#include "keyfile/owners.h"
#include "keyfile/path_walk.h"
#include "tools/json_text.h"
#include "tools/key_changes.h"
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

// The first call opens and judges the file; later ones only repeat the result. `error` is
// overwritten each time, and is empty after a success.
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
      // Opened relative to the folder that locate found, so a folder renamed or swapped in the
      // path meanwhile does not lead elsewhere.
      file.fd = keldra::UniqueFd(
          openat(spot.folder.get(), spot.name.c_str(), flags));
      if (!file.fd.valid() && errno == ENOENT) {
        // Only a missing file is created. With O_EXCL, a name that appears between the two opens
        // makes this one fail instead of being taken as the new file.
        file.fd = keldra::UniqueFd(openat(spot.folder.get(),
                                          spot.name.c_str(),
                                          flags | O_CREAT | O_EXCL, 0600));
        // The umask can take bits away from the mode given to openat; this sets exactly 0600.
        if (file.fd.valid())
          fchmod(file.fd.get(), 0600);
      }
      struct stat st {};
      // The first test that fails gives the message. The order matters: errno must be read before
      // another call changes it, and `st` holds nothing until fstat has filled it.
      if (!file.fd.valid())
        file.error = errno == ELOOP
                         ? "is a symbolic link, which is never followed"
                         : std::string("can't be opened: ") + strerror(errno);
      else if (fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        file.error = "is " + keyfile::kind_of(st) + ", not a regular file";
      else if (st.st_uid != 0 && st.st_uid != getuid() &&
               st.st_uid != geteuid())
        file.error = "belongs to " + keyfile::user_name(st.st_uid) +
                     ", who could rewrite the record; it must be root's or "
                     "yours";
      else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        file.error = "can be written by other users, who could rewrite the "
                     "record (chmod 600 it)";
      else if (st.st_nlink != 1)
        file.error = "has other names, through which it could be changed";
      // A file that opened but failed a test is closed, which is what makes the return below
      // false, now and on each later call.
      if (!file.error.empty()) {
        file.error = "the audit log '" + path + "' " + file.error;
        file.fd.close();
      }
    }
  }
  error = file.error;
  return file.fd.valid();
}

// Appends `line` on a line of its own, synced.
bool append(const std::string &line, std::string &error) {
  // Needs an open_audit_file that returned true; record calls the two in that order.
  const int fd = audit_file().fd.get();
  std::string text = line + "\n";
  struct stat st {};
  // Starts as a newline so that an empty file, or a last byte that can't be read, adds no blank
  // line.
  char last = '\n';
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    text = "\n" + text; // a record cut short before: this one stands apart
  // Record and newline go in a single write, so that under O_APPEND the lines of two runs at once
  // are not mixed.
  const ssize_t n = write(fd, text.data(), text.size());
  // A write that stops short sets no errno, so a full disk is named for it; a failed write or
  // fsync has its own errno. The fsync comes before success is reported, so the change does not
  // start ahead of its record.
  if (n != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) {
    error = "can't add a record to the audit log '" +
            change_policy().audit_log + "' (" +
            strerror(n < 0 || n == static_cast<ssize_t>(text.size())
                         ? errno
                         : ENOSPC) +
            ")";
    return false;
  }
  return true;
}

// `reachable` is -1 until tried, then 0 or 1. The answer is kept for the run, so the warning is
// said once though each change makes two records.
bool system_log_reachable() {
  static int reachable = -1;
  if (reachable >= 0)
    return reachable == 1;
  reachable = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  // A log daemon may listen on either type of socket, and connect fails when the type is not the
  // one it uses. Nothing is sent here; the socket closes at the end of each round.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    keldra::UniqueFd sock(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (sock.valid() &&
        connect(sock.get(), reinterpret_cast<sockaddr *>(&address),
                sizeof address) == 0) {
      reachable = 1;
      break;
    }
  }
  if (reachable == 0)
    say_warning(change_policy().audit_log.empty()
                    ? "no system log is reachable (/dev/log), so the changes "
                      "of this run are recorded nowhere; give --audit-log "
                      "FILE to keep a record"
                    : "no system log is reachable (/dev/log); the changes of "
                      "this run are recorded in '" +
                          change_policy().audit_log + "' alone");
  return reachable == 1;
}

// The line to the audit file, when there is one, and then to the system
// log; false when the file did not take it.
bool record(const std::string &line, std::string &error) {
  // An empty path means no file was asked for. Otherwise a failure returns here, before the system
  // log hears of a change that will not be made.
  if (!change_policy().audit_log.empty()) {
    if (!open_audit_file(error) || !append(line, error))
      return false;
  }
  if (system_log_reachable()) {
    openlog("keldra-keys", LOG_PID, LOG_AUTHPRIV);
    // The line is passed as an argument, not as the format, so a percent sign in a file name is
    // not read as a conversion.
    syslog(LOG_NOTICE, "%s", line.c_str());
    closelog();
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
