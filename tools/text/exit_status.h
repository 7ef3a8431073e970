// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How a command ends: its refusal said on standard error, and the exit
// status that stands for it (outcome.h), the same for the same outcome in
// every command.
#ifndef KELDRA_TOOLS_TEXT_EXIT_STATUS_H
#define KELDRA_TOOLS_TEXT_EXIT_STATUS_H

#include <string>

#include "tools/text/outcome.h"
#include "tools/text/terminal_text.h"

namespace keldra_keys {

// Says why a command stops, and gives its exit status.
inline int refuse(const std::string &message) {
  say(message);
  return EXIT_REFUSED;
}

// The same for what a command finds wrong with its command line itself: a
// value that names nothing there is (a file, a folder on its path, a
// backup, a key id) or that can only be a slip.
inline int misused(const std::string &message) {
  say(message);
  return EXIT_USAGE;
}
inline int refuse_as(bool usage_error, const std::string &message) {
  return usage_error ? misused(message) : refuse(message);
}

// Says what a step came to, where there are words for it, and gives its
// exit status.
inline int said(const Outcome &outcome) {
  if (!outcome.reason().empty())
    say(outcome.reason());
  return outcome.exit_status();
}

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_EXIT_STATUS_H
