/*
 * Builds one JSON line about a change of a key file and sends it to the system log, then to the
 * audit file when the policy names one. record_change does the whole of it: it compares the old
 * and new keys, adds the digests of both contents, and reports whether the audit file took the
 * line. The policy is a single object shared through change_policy(), so command and audit path
 * must be set before the first record. Callers must record first and change the file only after a
 * true result.
 */
#include "tools/change_record.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "keyfile/digest.h"
#include "tools/commands.h"
#include "tools/json_text.h"
#include "tools/key_changes.h"

namespace keldra_keys {

ChangePolicy &change_policy() {
  static ChangePolicy policy;
  return policy;
}

namespace {

std::string user() {
  std::string name = user_name(getuid());
  if (geteuid() != getuid())
    name += " as " + user_name(geteuid());
  return name;
}

std::string now_utc() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return when;
}

std::string ids_json(const std::vector<KeyChange> &changes) {
  std::vector<std::string> ids;
  for (const KeyChange &c : changes)
    ids.push_back(json_number(c.id));
  return json_array(ids);
}

} // namespace

// The system log has no part in the result: false comes only from the audit file.
bool record_change(const ChangeFacts &facts, std::string &error) {
  const ChangePolicy &policy = change_policy();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"time", json_string(now_utc())},
      {"command", json_string(policy.command)},
      {"user", json_string(user())},
      {"file", json_string(facts.file)},
      {"created", json_bool(facts.created)}};
  if (facts.new_keys != nullptr) {
    // Compared against when the old keys are null, which puts every new key under "added";
    // "old_keys" marks the case where that is only for want of knowledge.
    static const keldra::KeyStore none;
    const KeyChanges changes =
        compare_keys(facts.old_keys ? *facts.old_keys : none, *facts.new_keys);
    fields.push_back({"added", ids_json(changes.added)});
    if (facts.old_keys != nullptr || facts.created) {
      std::vector<KeyChange> changed = changes.changed;
      // Keys of a new length are reported together with the changed ones.
      changed.insert(changed.end(), changes.resized.begin(),
                     changes.resized.end());
      fields.push_back({"removed", ids_json(changes.removed)});
      fields.push_back({"changed", ids_json(changed)});
    } else {
      fields.push_back({"old_keys", json_string("unknown")});
    }
  }
  // A created file has no old digest, so the field is JSON's null and not the digest of empty
  // bytes.
  fields.push_back({"old_sha256", facts.created
                                      ? "null"
                                      : json_string(keyfile::sha256_hex(
                                            facts.old_bytes))});
  fields.push_back(
      {"new_sha256", json_string(keyfile::sha256_hex(facts.new_bytes))});
  const std::string line = json_object(fields);

  openlog("keldra-keys", LOG_PID, LOG_AUTHPRIV);
  syslog(LOG_NOTICE, "%s", line.c_str());
  closelog();

  if (policy.audit_log.empty())
    return true;
  // Created with 0600 at most when missing. O_NOFOLLOW refuses a link at the last name only;
  // folders before it may still be links.
  keldra::UniqueFd log(open(policy.audit_log.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC |
                                O_NOFOLLOW,
                            0600));
  // The newline is part of the same write, so a record and its end are appended together.
  const std::string with_end = line + "\n";
  if (!log.valid() ||
      write(log.get(), with_end.data(), with_end.size()) !=
          static_cast<ssize_t>(with_end.size()) ||
      fsync(log.get()) != 0) {
    error = "can't add the record of this change to the audit log '" +
            policy.audit_log + "' (" + strerror(errno) +
            "); nothing was changed";
    return false;
  }
  return true;
}

} // namespace keldra_keys
