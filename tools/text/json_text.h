// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The small JSON that --json prints: objects, arrays, strings and numbers,
// written as they come. Strings are escaped; nothing here sees a key.
#ifndef KELDRA_TOOLS_TEXT_JSON_TEXT_H
#define KELDRA_TOOLS_TEXT_JSON_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldra_keys {

std::string json_string(std::string_view text);

// `"name":value` pairs joined into an object, values into an array.
std::string json_object(const std::vector<std::pair<std::string, std::string>> &fields);
std::string json_array(const std::vector<std::string> &values);
std::string json_strings(const std::vector<std::string> &values);
inline std::string json_bool(bool value) { return value ? "true" : "false"; }
inline std::string json_number(uint64_t value) { return std::to_string(value); }

} // namespace keldra_keys

#endif // KELDRA_TOOLS_TEXT_JSON_TEXT_H
