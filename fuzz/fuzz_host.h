// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: keldra.so loaded once into minihost, a
// scratch file to hand it, and the oracle every load must pass.
#ifndef KELDRA_FUZZ_FUZZ_HOST_H
#define KELDRA_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_host {

// Bytes larger than a key file may be are cut to this: the plugin refuses
// them before reading, and a fuzzer's time is better spent inside the limit.
constexpr size_t MAX_INPUT = 1048576;

// The file key of every container the targets make.
constexpr char FILE_KEY[] = "fuzz file key";

// Writes `bytes` to the scratch file named `name` and returns its path.
std::string write_scratch(const std::string &name, const uint8_t *data,
                          size_t size);
std::string write_scratch(const std::string &name, const std::string &bytes);

// A container of `text` under FILE_KEY, with a fixed salt.
std::string seal(const std::string &text);

// Loads with these settings and traps unless: the result is 0 or 1; success
// made no report, serves key 1 and serves every key that the core's parser
// reads from `text`, the plain text, with the same bytes; failure made
// exactly one report; and deinit empties the store.
int load_and_check(const std::string &filename, const std::string &filekey,
                   const std::string &text);

} // namespace fuzz_host

#endif // KELDRA_FUZZ_FUZZ_HOST_H
