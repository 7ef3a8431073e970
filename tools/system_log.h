// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Records for the system log (/dev/log, as syslog(3) writes them: facility
// authpriv, ident "keldra-keys" with the process id), sent by the tool
// itself so that a log that reads nothing cannot hold a change up: a record
// it does not take within a short limit is given up on, and said.
#ifndef KELDRA_TOOLS_SYSTEM_LOG_H
#define KELDRA_TOOLS_SYSTEM_LOG_H

#include <string>

namespace keldra_keys {

// Whether /dev/log takes connections; the first call says so when not.
bool system_log_reachable(const std::string &also_in);

// Sends `line` as one record at notice level. False, with the reason, when
// the log did not take it whole within the limit.
bool send_to_system_log(const std::string &line, std::string &error);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_SYSTEM_LOG_H
