// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How this run keeps and records the changes it makes, from the options
// given before the command.
#ifndef KELDRA_TOOLS_CHANGE_CHANGE_POLICY_H
#define KELDRA_TOOLS_CHANGE_CHANGE_POLICY_H

#include <string>

namespace keldra_keys {

struct ChangePolicy {
  std::string command;      // the command that changes files, for records
  unsigned int backups = 3; // kept of a replaced key file; 0 for none
  std::string audit_log;    // empty: the system log alone
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_CHANGE_POLICY_H
