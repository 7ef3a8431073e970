// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What check and list both print of their findings: the one JSON object of
// --json, also for a command line that is wrong.
#ifndef KELDRA_TOOLS_COMMANDS_FINDINGS_REPORT_H
#define KELDRA_TOOLS_COMMANDS_FINDINGS_REPORT_H

#include <string>

#include "tools/check/check_findings.h"

namespace keldra_keys {

// The findings as one JSON object on standard output; the exit status
// they come to.
int print_findings_json(const FindingsRequest &request,
                        const Findings &findings);

// For check --json and list --json given a command line that is wrong: the
// one object, with `error` as its reason, for the key file `filename` (or
// none); the exit status of a usage error.
int findings_usage_error(const std::string &filename,
                         const std::string &error);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_FINDINGS_REPORT_H
