// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How a step of the safe-file layer fails: the words a person is told, which
// name the file, and the kind of failure a caller decides by. A caller never
// reads the words to tell one failure from another.
#ifndef KELDRA_SAFEFILE_SAFE_FILE_ERROR_H
#define KELDRA_SAFEFILE_SAFE_FILE_ERROR_H

#include <string>

namespace safefile {

enum class Fault {
  other,         // nothing a caller tells apart
  missing,       // what was named, or a folder on its way, is not there
  name_taken,    // a name that a new file was to take is there already
  not_permitted, // an owner, group or mode that may not be given (EPERM)
};

struct Error {
  Fault fault = Fault::other;
  std::string message;

  // Sets both, and is false, for a failing step to return.
  bool fail(Fault kind, std::string words) {
    fault = kind;
    message = std::move(words);
    return false;
  }
  bool fail(std::string words) { return fail(Fault::other, std::move(words)); }
};

} // namespace safefile

#endif // KELDRA_SAFEFILE_SAFE_FILE_ERROR_H
