// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/unit_file_text.h"

#include "tools/utf8.h"

namespace keldra_keys {

namespace {

constexpr size_t UNIT_NAME_MAX = 255;
constexpr char UNIT_NAME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_.\\@";

} // namespace

bool service_unit_name(const std::string &given, std::string &unit,
                       std::string &error) {
  const std::string suffix = ".service";
  const size_t dot = given.rfind('.');
  std::string name = given;
  if (dot == std::string::npos) {
    name += suffix;
  } else if (given.compare(dot, std::string::npos, suffix) != 0) {
    error = "'" + given + "' is no service: the credential and "
            "the pre-start check are a service's (NAME.service)";
    return false;
  }
  const std::string stem = name.substr(0, name.size() - suffix.size());
  if (stem.empty() || name.size() > UNIT_NAME_MAX ||
      stem.find_first_not_of(UNIT_NAME_CHARACTERS) != std::string::npos ||
      stem.front() == '@' || stem.find('@') != stem.rfind('@')) {
    error = "'" + given + "' is no unit name systemd takes";
    return false;
  }
  if (stem.back() == '@') {
    error = "'" + given + "' is a template, and each of its "
            "instances has a credentials folder of its own: give the "
            "instance (" + stem + "INSTANCE.service)";
    return false;
  }
  unit = name;
  return true;
}

bool unit_path_ok(const std::string &path, const std::string &what,
                  std::string &error) {
  if (path.empty() || path[0] != '/') {
    error = what + " '" + path + "' is not absolute; systemd "
            "reads it from no working folder, so give the whole path";
    return false;
  }
  for (size_t at = 0; at < path.size();) {
    uint32_t code = 0;
    const size_t n = utf8_sequence(path, at, code);
    if (n == 0 || is_control(code)) {
      error = what + " '" + path + "' has bytes that are no "
              "text, which a unit file cannot hold";
      return false;
    }
    at += n;
  }
  return true;
}

std::string exec_word(const std::string &word) {
  const bool plain =
      !word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-:@=,") ==
          std::string::npos;
  if (plain)
    return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '$' || c == '%')
      out += c;
    out += c;
  }
  return out + "\"";
}

std::string setting_value(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += '%';
    out += c;
  }
  return out;
}

} // namespace keldra_keys
