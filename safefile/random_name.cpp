// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/random_name.h"

#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace safefile {

// Fills a buffer with one random byte per character, all redrawn from rand() if getrandom gives
// fewer than asked, then maps each to a letter by remainder.
std::string random_name(size_t length, const char *letters) {
  std::vector<unsigned char> bytes(length);
  if (getrandom(bytes.data(), length, 0) != static_cast<ssize_t>(length))
    for (unsigned char &b : bytes)
      b = static_cast<unsigned char>(rand());
  // The divisor below, so `letters` must hold at least one character.
  const size_t count = strlen(letters);
  std::string name;
  // With 62 letters, byte 200 picks index 14.
  for (unsigned char b : bytes)
    name += letters[b % count];
  return name;
}

} // namespace safefile
