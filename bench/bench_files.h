// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Key files for the benchmarks: the largest the plugin accepts, written once
// into a scratch folder.
#ifndef KELDRA_BENCH_BENCH_FILES_H
#define KELDRA_BENCH_BENCH_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr char FILE_KEY[] = "benchmark file key";

// "id;64 hex digits" lines for `ids`, padded with leading zeros on the ids so
// that the text is exactly `size` bytes (when it can be).
std::string key_file_text(const std::vector<uint32_t> &ids, size_t size);
// "id;key" lines for `ids`, each key of `digits` hex digits (32, 48 or 64).
std::string key_lines(const std::vector<uint32_t> &ids, size_t digits);
// As many ascending ids from 1 as fill `size` bytes of such lines.
std::vector<uint32_t> ids_filling(size_t size);

// A container of `text` under FILE_KEY.
std::string seal(const std::string &text);

// Writes bytes into the benchmark's scratch folder; returns the path.
std::string write_scratch(const std::string &name, const std::string &bytes);

// A store of `count` 24-byte keys under ids 1, 3, 5, ..., so that even ids
// miss between them; 15000 of them stay within the size limit.
std::string store_text(uint32_t count);

} // namespace bench

#endif // KELDRA_BENCH_BENCH_FILES_H
