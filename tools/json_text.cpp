// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/json_text.h"

#include <cstdio>

#include "tools/utf8.h"

namespace keldra_keys {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  char escaped[16];
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(text, at, code);
    if (length == 0) {
      // JSON holds text only: a byte that is none is written out as the
      // four characters \xNN, so it is seen and not silently lost; a
      // backslash of the text is then written as two, so that the two never
      // read the same.
      std::snprintf(escaped, sizeof escaped, "\\\\x%02x",
                    static_cast<unsigned char>(text[at]));
      out += escaped;
      ++at;
      continue;
    }
    at += length;
    switch (code) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (is_control(code) && code > 0xFFFF) { // as a surrogate pair
        const uint32_t v = code - 0x10000;
        std::snprintf(escaped, sizeof escaped, "\\u%04x\\u%04x",
                      0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        out += escaped;
      } else if (is_control(code)) {
        std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
        out += escaped;
      } else {
        out.append(text.substr(at - length, length));
      }
    }
  }
  return out + "\"";
}

std::string json_object(
    const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i)
    out += (i ? "," : "") + json_string(fields[i].first) + ":" +
           fields[i].second;
  return out + "}";
}

std::string json_array(const std::vector<std::string> &values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i)
    out += (i ? "," : "") + values[i];
  return out + "]";
}

std::string json_strings(const std::vector<std::string> &values) {
  std::vector<std::string> quoted;
  for (const std::string &v : values)
    quoted.push_back(json_string(v));
  return json_array(quoted);
}

} // namespace keldra_keys
