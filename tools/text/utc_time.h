// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The time as the tool writes it in key files and records: ISO 8601, UTC,
// to the second ("2026-12-21T12:00:00Z").
#ifndef KELDRA_TOOLS_TEXT_UTC_TIME_H
#define KELDRA_TOOLS_TEXT_UTC_TIME_H

#include <ctime>
#include <string>

namespace keldra_keys {

inline std::string utc_now_text() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_UTC_TIME_H
