// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' oracle: a property that must hold, or the input is a
// finding, with the host's reports shown beside it.
#ifndef KELDRA_FUZZ_ORACLE_H
#define KELDRA_FUZZ_ORACLE_H

#include <cstdio>

#include "minihost/error_log.h"

namespace fuzz_oracle {

inline void check(bool holds, const char *what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
    for (const auto &r : minihost::reports())
      std::fprintf(stderr, "  report: %s\n", r.line.c_str());
    __builtin_trap();
  }
}

} // namespace fuzz_oracle

#endif // KELDRA_FUZZ_ORACLE_H
