// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Another program run for the tool's sake (systemd-creds, systemd-analyze):
// found by its absolute path in a folder that nobody but root (or the
// person) can change, run with a clean environment and a time limit, its
// input given through a pipe and its output taken through another into
// wiping memory, so that a secret touches no file on the way.
#ifndef KELDRA_TOOLS_CHILD_PROGRAM_H
#define KELDRA_TOOLS_CHILD_PROGRAM_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyfile/secret_string.h"

namespace keldra_keys {

struct ProgramRun {
  int start_errno = 0;       // why it could not be started; 0 if it was
  int exit_status = -1;      // its exit status; -1 when a signal ended it
  bool timed_out = false;    // it ran past its time limit, and was ended
  keyfile::SecretString out; // its standard output, whole
  bool out_too_long = false; // it wrote more than the limit, which was
                             // dropped
  std::string err;           // its standard error, up to 64 KiB
  bool succeeded() const {
    return start_errno == 0 && exit_status == 0 && !out_too_long &&
           !timed_out;
  }
};

// The absolute path of the program `name`, in `path`: the first of the
// absolute folders of PATH that has it, taken only where the program and
// its folder are root's (or the person's) and nobody else may write them.
// An empty or relative part of PATH (the working folder) is passed over.
// False with the reason: ENOENT in `error_number` when there is none, else
// the place that is no safe one is named in `error`.
bool find_program(const std::string &name, std::string &path,
                  int &error_number, std::string &error);

// Runs `argv` (its first word an absolute path) with `input` as its
// standard input, and waits for it, at most `seconds`. It gets an
// environment of its own: a PATH of the system's folders, the locale, and
// the variables in `keep` where they are set, and `extra` besides. It
// inherits no descriptor of the tool's but its three streams, an empty
// signal mask and the default signal actions. False only when it could not
// be started (run.start_errno).
bool run_program(const std::vector<std::string> &argv, std::string_view input,
                 size_t out_limit, unsigned int seconds,
                 const std::vector<std::string> &keep,
                 const std::vector<std::pair<std::string, std::string>> &extra,
                 ProgramRun &run);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHILD_PROGRAM_H
