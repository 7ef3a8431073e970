#include "tools/json_text.h"

#include <cstdio>

namespace keldra_keys {

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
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
