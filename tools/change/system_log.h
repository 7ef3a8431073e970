// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Records for the system log (/dev/log, as syslog(3) writes them: facility
// authpriv, ident "keldra-keys" with the process id), sent by the tool
// itself so that a log that reads nothing cannot hold a change up: a record
// it does not take within a short limit is given up on, and said.
#ifndef KELDRA_TOOLS_CHANGE_SYSTEM_LOG_H
#define KELDRA_TOOLS_CHANGE_SYSTEM_LOG_H

#include <string>

#include "core/unique_fd.h"
#include "tools/text/notices.h"

namespace keldra_keys {

// The log as this run reaches it: connected at the first use, once.
class SystemLog {
public:
  // Whether /dev/log takes connections; the first call that finds it does
  // not says so, naming `also_in` where the records go too.
  bool reachable(const std::string &also_in, const Notices &notices);

  // Sends `line` as one record at notice level. False, with the reason,
  // when the log did not take it whole within the limit.
  bool send(const std::string &line, std::string &error);

private:
  void connect_once();

  bool tried_ = false;
  keldra::UniqueFd fd_{-1};
  bool stream_ = false;
  bool stalled_ = false; // a record was given up on: the next waits not
  bool said_unreachable_ = false;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_SYSTEM_LOG_H
