// Arbitrary bytes as a plain key file, loaded through the plugin.
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > fuzz_host::MAX_INPUT)
    size = fuzz_host::MAX_INPUT;
  const std::string path = fuzz_host::write_scratch("keys.txt", data, size);
  fuzz_host::load_and_check(
      path, "", std::string(reinterpret_cast<const char *>(data), size));
  return 0;
}
