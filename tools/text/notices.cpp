// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/text/notices.h"

#include <cstdio>

#include "tools/text/terminal_text.h"

namespace keldra_keys {

void SaidNotices::note(const std::string &text) const { say(text); }

void SaidNotices::warning(const std::string &text) const {
  say_warning(text);
}

// Has no "keldra-keys: " prefix, so a line of the server's log keeps its own form; printable() is
// called here because say() is bypassed.
void SaidNotices::report(const std::string &line) const {
  std::fprintf(stderr, "%s\n", printable(line).c_str());
}

} // namespace keldra_keys
