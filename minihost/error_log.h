// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The stand-in host's error-report service and its log.
//
// Every report a plugin makes is kept as a Report, with its arguments decoded
// by the host's message for the code (error_by_code) or by the plugin's own
// format (error_by_format), and rendered as the line a person reads in the
// server log. Tests read the reports back; tools print the lines.
//
// Thread safety: reports may come from any thread; the log takes a lock.
#ifndef KELDRA_MINIHOST_ERROR_LOG_H
#define KELDRA_MINIHOST_ERROR_LOG_H

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "host/services.h"

namespace minihost {

// One decoded argument: %s, %d, %u or %zu.
using ReportArg = std::variant<std::string, int, unsigned int, unsigned long>;

struct Report {
  enum class Via { code, format };
  Via via;
  unsigned int code;
  unsigned long flags;
  std::string format; // the plugin's format; empty for error_by_code
  std::vector<ReportArg> args;
  std::string line; // as the log shows it
};

// The service record to put in a plugin's error-report slot.
PrintErrorService *error_service();

// Reports received so far, oldest first.
std::vector<Report> reports();
void clear_reports();

// Also writes each rendered line to `sink` as it arrives (null: nowhere).
void echo_reports_to(std::FILE *sink);

// The host's own message for an error_by_code report.
std::string render_code_message(unsigned int code,
                                const std::vector<ReportArg> &args);

} // namespace minihost

#endif // KELDRA_MINIHOST_ERROR_LOG_H
