// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/unit_file_text.h"

#include "tools/utf8.h"

namespace keldra_keys {

namespace {

// Counts the suffix too, which leaves a stem at most 247 characters.
constexpr size_t UNIT_NAME_MAX = 255;
constexpr char UNIT_NAME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_.\\@";

} // namespace

// The last dot decides: "db" becomes "db.service", while "my.db" is refused because ".db" is not
// the suffix. `unit` is set on success alone.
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
  // An '@' parts a template's name from its instance, so it may appear once and not in front:
  // "db@a" passes, "@a" and "db@a@b" do not.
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

// Works on the spelling alone and looks nothing up on disk. Empty and "." parts are dropped, so
// "/srv//keys/./k.enc" is written as "/srv/keys/k.enc". After a refusal over "..", `written` may
// hold the parts before it, so use it on true only.
bool unit_path(const std::string &path, const std::string &what,
               std::string &written, std::string &error) {
  // Escaped where it is said, as every message is.
  const std::string shown = what + " '" + path + "'";
  if (path.empty() || path[0] != '/') {
    error = shown + " is not absolute; systemd reads it from no working "
            "folder, so give the whole path";
    return false;
  }
  for (size_t at = 0; at < path.size();) {
    uint32_t code = 0;
    const size_t n = utf8_sequence(path, at, code);
    if (n == 0 || is_control(code)) {
      error = shown + " has bytes that are no text, which a unit file "
              "cannot hold";
      return false;
    }
    at += n;
  }
  // exec_word() relies on this refusal: it puts quotes around a word without escaping what is
  // inside, so a quote let through here would end the word early.
  const size_t special = path.find_first_of("\\\"'$");
  if (special != std::string::npos) {
    error = shown + " has " + std::string(1, path[special]) +
            ", which systemd would read otherwise than written in a unit "
            "file; give a path without it (a link to the file, say)";
    return false;
  }
  const char last = path.back();
  // Must come before the loop below, which drops empty and "." parts: "/srv/keys/" would otherwise
  // come out as "/srv/keys", as if a file had been named.
  if (last == '/' || last == ' ' ||
      (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)) {
    error = shown + " ends in " +
            (last != ' ' ? std::string("/ or /., so it names a folder")
                         : std::string("a blank, which systemd drops")) +
            "; give the file's path";
    return false;
  }
  written.clear();
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      error = shown + " has \"..\", which systemd does not take in a "
              "credential's path; give the path without it";
      return false;
    }
    written += "/" + part;
  }
  if (written.empty()) {
    error = shown + " names no file";
    return false;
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
  // unit_path() let no backslash, quote or $ through: a blank is all that
  // quotes are for.
  std::string out = "\"";
  for (char c : word) {
    // systemd expands % specifiers, and %% stands for a plain one. The list above has no %, so a
    // word with one always gets here: /srv/a b%c becomes "/srv/a b%%c", quotes included.
    if (c == '%')
      out += c;
    out += c;
  }
  return out + "\"";
}

// Adds no quotes, unlike exec_word(): a blank goes out as it is and only % is doubled, so
// /srv/50%/k becomes /srv/50%%/k.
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
