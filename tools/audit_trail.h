// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The audit trail of every change of a key file: to the system log (syslog,
// ident "keldra-keys") and, when asked, as JSON lines appended to a file of
// its own. A change leaves two records: its intent, written before the
// rename that makes it, and its outcome after: "done", "failed" with the
// reason, or "unsynced" (in place, but its folder could not be synced). An
// intent with no outcome is a change that was interrupted; a reader tells
// one from a finished change by the "change" id the two records share.
//
// An intent names the command, who ran it (and who was behind sudo), when,
// the whole path of the file, the ids added, removed and changed, and the
// SHA-256 of the old and the new file; never a key or a file key.
//
// The audit file is one this run makes (0600, its folder synced), or one
// that is there: a regular file of the person's own with one name that
// nobody else may write, in a folder where nobody else could have put it;
// opened without following a link or waiting on a FIFO. A record it does
// not take stops the change, and one it takes only in part is cut back
// off. Each record starts on a line of its own, whatever a cut-short record
// before it left. The system log gets a record only after the file took
// it, and never holds a change up: one it does not take is said.
#ifndef KELDRA_TOOLS_AUDIT_TRAIL_H
#define KELDRA_TOOLS_AUDIT_TRAIL_H

#include <string>
#include <string_view>

#include "core/key_store.h"

namespace keldra_keys {

// How changes are kept and recorded, set once from the options.
struct ChangePolicy {
  std::string command;   // the subcommand that changes the file
  unsigned int backups = 3; // kept of a replaced key file; 0 for none
  std::string audit_log; // empty: the system log alone
};
ChangePolicy &change_policy();

struct ChangeFacts {
  std::string file;                      // its whole path
  std::string_view old_bytes, new_bytes; // old_bytes empty for a new file
  const keldra::KeyStore *old_keys = nullptr; // null where not known
  const keldra::KeyStore *new_keys = nullptr;
  bool created = false;
};

// Records the intent of a change, before it is made, and gives the change's
// id for its outcome. False, with a message, when the audit file did not
// take it: the change must then not be made.
bool record_intent(const ChangeFacts &facts, std::string &change,
                   std::string &error);

// Records how the change ended: "done", "failed" or "unsynced", with a
// reason for the last two. A record the audit file did not take is said.
void record_outcome(const std::string &change, const std::string &file,
                    const std::string &outcome, const std::string &reason);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_AUDIT_TRAIL_H
