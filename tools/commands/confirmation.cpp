// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/commands/confirmation.h"

#include "tools/filekey/terminal_prompt.h"
#include "tools/text/terminal_text.h"

namespace keldra_keys {

// Both lists are said before yes_given is looked at, so a run with --yes still shows what it is
// about to lose.
bool agreed_to(const std::vector<std::string> &warnings, bool yes_given,
               const std::vector<std::string> &notes) {
  for (const std::string &w : warnings)
    say_warning(w);
  for (const std::string &n : notes)
    say(n);
  if (yes_given)
    return true;
  // Asks only where can_prompt() holds; otherwise the answer is false at once, without a wait for
  // input.
  if (can_prompt()) {
    if (ask_yes("Go on?"))
      return true;
    say("nothing was changed");
    return false;
  }
  say("nothing was changed; to go on without a terminal, give --yes");
  return false;
}

} // namespace keldra_keys
