// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Another program run for a secret's sake (systemd-creds): its input given
// through a pipe, its output taken through another into wiping memory, so
// that the secret touches no file on the way.
#ifndef KELDRA_TOOLS_CHILD_PROGRAM_H
#define KELDRA_TOOLS_CHILD_PROGRAM_H

#include <string>
#include <string_view>
#include <vector>

#include "keyfile/secret_string.h"

namespace keldra_keys {

struct ProgramRun {
  int start_errno = 0;       // why it could not be started; 0 if it was
  int exit_status = -1;      // its exit status; -1 when a signal ended it
  keyfile::SecretString out; // its standard output, whole
  bool out_too_long = false; // it wrote more than the limit, which was
                             // dropped
  std::string err;           // its standard error, up to 64 KiB
  bool succeeded() const {
    return start_errno == 0 && exit_status == 0 && !out_too_long;
  }
};

// Runs `argv` (the program looked up in PATH) with `input` as its standard
// input, and waits for it. It inherits no descriptor of the tool's but
// those three, an empty signal mask and the default signal actions. False
// only when it could not be started (run.start_errno).
bool run_program(const std::vector<std::string> &argv, std::string_view input,
                 size_t out_limit, ProgramRun &run);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHILD_PROGRAM_H
