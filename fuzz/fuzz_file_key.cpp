// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the file-key file of a "FILE:" setting, in front of a
// container made under a fixed file key. The load must succeed exactly when
// the file holds that key, followed by line ends alone.
#include <cstring>

#include "fuzz/fuzz_host.h"

namespace {

const std::string KEY_TEXT =
    "1;00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";

bool holds_the_file_key(const uint8_t *data, size_t size) {
  // Only the first 257 bytes are read; line ends after the key are dropped
  // and a NUL ends it.
  size_t n = size < 257 ? size : 257;
  while (n > 0 && (data[n - 1] == '\r' || data[n - 1] == '\n'))
    --n;
  if (n == 0 || n > 256)
    return false;
  const std::string key(reinterpret_cast<const char *>(data), n);
  return key.substr(0, key.find('\0')) == fuzz_host::FILE_KEY;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string container =
      fuzz_host::write_scratch("keys.enc", fuzz_host::seal(KEY_TEXT));
  if (size > 4096)
    size = 4096;
  const std::string key_file = fuzz_host::write_scratch("filekey", data, size);
  const int result =
      fuzz_host::load_and_check(container, "FILE:" + key_file, KEY_TEXT);
  // A wrong key may, rarely, decrypt to a padding that passes; it then fails
  // in the text, never loads.
  if ((result == 0) != holds_the_file_key(data, size))
    __builtin_trap();
  return 0;
}
