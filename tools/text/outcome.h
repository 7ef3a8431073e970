// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a step of a command came to: done, or refused with the words that
// say why (and what was left as it was), the fix on the command line or in
// what it named. A step returns it and says nothing; only a command says
// it, and gives the exit status it stands for:
//
//   0  done
//   1  refused or failed: what was named is there, but is refused, or a
//      step failed
//   2  a usage error, to be fixed on the command line: a value that is
//      malformed, or one that names nothing there is
#ifndef KELDRA_TOOLS_TEXT_OUTCOME_H
#define KELDRA_TOOLS_TEXT_OUTCOME_H

#include <string>
#include <utility>

namespace keldra_keys {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

class Outcome {
public:
  static Outcome done() { return Outcome(EXIT_OK, ""); }
  // A refusal with no words is one that has been said already.
  static Outcome refused(std::string why) {
    return Outcome(EXIT_REFUSED, std::move(why));
  }
  static Outcome misused(std::string why) {
    return Outcome(EXIT_USAGE, std::move(why));
  }
  static Outcome refused_as(bool usage_error, std::string why) {
    return Outcome(usage_error ? EXIT_USAGE : EXIT_REFUSED, std::move(why));
  }

  bool ok() const { return status_ == EXIT_OK; }
  int exit_status() const { return status_; }
  const std::string &reason() const { return reason_; }

private:
  Outcome(int status, std::string reason)
      : status_(status), reason_(std::move(reason)) {}
  int status_;
  std::string reason_;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_OUTCOME_H
