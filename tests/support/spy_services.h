// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Host services that record how the plugin calls them and then hand each
// call on to minihost's real service, for tests of what crosses the slots.
#ifndef KELDRA_TESTS_SUPPORT_SPY_SERVICES_H
#define KELDRA_TESTS_SUPPORT_SPY_SERVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "minihost/plugin_loader.h"

namespace keldra_test {

struct OneshotCall {
  int mode, flags;
  const unsigned char *src;
  unsigned int slen;
  const unsigned char *dst;
  std::vector<unsigned char> key, iv;
  int result;
};

struct Sha1Call {
  unsigned char *digest;
  std::vector<const void *> pieces;
  std::vector<size_t> lengths;
};

struct Spy {
  std::vector<OneshotCall> oneshots;
  std::vector<Sha1Call> sha1s;
  // When set, aes_oneshot returns this instead of calling the real service.
  bool force_result = false;
  int forced_result = 0;
};

// The one spy, reset by spy_services().
Spy &spy();
// Default services with the crypt and SHA-1 records replaced by spies.
minihost::HostServices spy_services();

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_SPY_SERVICES_H
