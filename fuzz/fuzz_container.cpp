// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the text of a valid container under a fixed file key:
// the container path of the loader and the parser behind it.
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Room for the header and a block of padding within the size limit.
  if (size > fuzz_host::MAX_INPUT - 32)
    size = fuzz_host::MAX_INPUT - 32;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string path =
      fuzz_host::write_scratch("keys.enc", fuzz_host::seal(text));
  fuzz_host::load_and_check(path, fuzz_host::FILE_KEY, text);
  return 0;
}
