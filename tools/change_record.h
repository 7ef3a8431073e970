// What every change of a key file leaves behind besides the new file: a
// numbered backup of the file it replaces (keyfile/backups.h), and a record
// in the audit trail, to the system log (syslog, ident "keldra-keys") and,
// when asked, as one JSON line appended to a file of its own. A record names
// the command, who ran it and when, the file, the ids added, removed and
// changed, and the SHA-256 of the old and the new file; never a key or a
// file key.
#ifndef KELDRA_TOOLS_CHANGE_RECORD_H
#define KELDRA_TOOLS_CHANGE_RECORD_H

#include <string>
#include <string_view>

#include "core/key_store.h"

namespace keldra_keys {

// How changes are kept and recorded, set once from the options.
struct ChangePolicy {
  std::string command;    // the subcommand that changes the file
  unsigned int backups = 3;
  std::string audit_log;  // empty: the system log alone
};
ChangePolicy &change_policy();

struct ChangeFacts {
  std::string file;
  std::string_view old_bytes, new_bytes; // old_bytes empty for a new file
  const keldra::KeyStore *old_keys = nullptr; // null where not known
  const keldra::KeyStore *new_keys = nullptr;
  bool created = false;
};

// Records the change before it is made. False, with a message, when the
// record could not be written to the audit log file that was asked for (the
// change must then not be made); a system log that fails is only said.
bool record_change(const ChangeFacts &facts, std::string &error);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_RECORD_H
