// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a step below the commands has to tell a person while it runs, handed
// to the command that runs it: a note said as it is, a warning, and a line
// of the server's log. A step never prints; the command decides where each
// goes. As the tool says them, on standard error:
//
//   keldra-keys: removed '/srv/keys/.keys.enc.keldra-tmp-a8Xk2q', left by ...
//   keldra-keys: warning: the system log did not take a record of ...
//   [ERROR] Invalid key at /srv/keys/keys.txt line 3, column 35
#ifndef KELDRA_TOOLS_TEXT_NOTICES_H
#define KELDRA_TOOLS_TEXT_NOTICES_H

#include <string>
#include <vector>

namespace keldra_keys {

class Notices {
public:
  virtual ~Notices() = default;
  virtual void note(const std::string &text) const = 0;
  virtual void warning(const std::string &text) const = 0;
  virtual void report(const std::string &line) const = 0;

  void reports(const std::vector<std::string> &lines) const {
    for (const std::string &line : lines)
      report(line);
  }
};

// Each said at once on standard error, escaped, as every message is.
class SaidNotices : public Notices {
public:
  void note(const std::string &text) const override;
  void warning(const std::string &text) const override;
  void report(const std::string &line) const override;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_NOTICES_H
