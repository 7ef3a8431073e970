// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "plugin/lifecycle.h"

#include "core/parser.h"
#include "core/reports.h"
#include "plugin/keys.h"
#include "plugin/settings.h"

namespace keldra {

// Constructed when the library is loaded; its destructor, registered at the
// same time, wipes and frees whatever it still holds when the library goes.
KeyStore keys;

int keldra_plugin_init(void *) noexcept {
  // A host may leave filekey null rather than empty; both mean no file key.
  Parser parser(filename, filekey != nullptr ? filekey : "");
  if (parser.parse(&keys))
    return 1;
  // A load that failed has made its one report; one that worked says what
  // its keys are not protected from.
  if (!keys.locked())
    report_keys_not_locked(keys.key_bytes(), keys.lock_error());
  if (!keys.dump_excluded())
    report_keys_dumpable(keys.dump_error());
  return 0;
}

int keldra_plugin_deinit(void *) noexcept {
  keys.clear();
  return 0;
}

} // namespace keldra
