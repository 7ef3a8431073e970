// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/memory_use.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace bench {

KeyPageBytes key_page_bytes() {
  KeyPageBytes bytes;
  std::ifstream smaps("/proc/self/smaps");
  size_t size = 0, locked = 0;
  for (std::string line; std::getline(smaps, line);) {
    // Each mapping: its "Size:" and "Locked:" lines come before "VmFlags:",
    // the last of its block.
    if (line.rfind("Size:", 0) == 0)
      size = std::stoul(line.substr(5)) * 1024;
    else if (line.rfind("Locked:", 0) == 0)
      locked = std::stoul(line.substr(7)) * 1024;
    else if (line.rfind("VmFlags:", 0) == 0 &&
             (line + " ").find(" dd ") != std::string::npos) {
      bytes.mapped += size;
      bytes.locked += locked;
    }
  }
  return bytes;
}

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

} // namespace bench
