// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/commands/findings_report.h"

#include <cstdio>

#include "tools/text/outcome.h"

namespace keldra_keys {

int print_findings_json(const FindingsRequest &request,
                        const Findings &findings) {
  std::printf("%s\n",
              findings_json(request.file.filename, findings).c_str());
  // The request counts towards the status as well, so the printed findings alone need not settle
  // it.
  return status_of(request, findings);
}

int findings_usage_error(const std::string &filename,
                         const std::string &error) {
  // No check has run, so only the failure is set; findings_json() still gives the object its usual
  // form.
  Findings findings;
  findings.failure = error;
  std::printf("%s\n", findings_json(filename, findings).c_str());
  return EXIT_USAGE;
}

} // namespace keldra_keys
