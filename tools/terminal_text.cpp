// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/terminal_text.h"

#include <cstdio>

#include "tools/utf8.h"

namespace keldra_keys {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escaped[16];
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(text, at, code);
    // A C1 control goes out byte by byte: U+009B, stored as C2 9B, becomes \xc2\x9b. A byte that
    // starts no valid sequence is escaped alone, and decoding resumes at the next one.
    if (length == 0 || (is_control(code) && code > 0x7F && code < 0xA0)) {
      // No UTF-8, or a C1 control: each byte in hex.
      const size_t bytes = length == 0 ? 1 : length;
      for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x",
                      static_cast<unsigned char>(text[at + i]));
        out += escaped;
      }
      at += bytes;
      continue;
    }
    at += length;
    // Doubled so that text can't pass for an escape: a backslash followed by n comes out as \\n, a
    // real newline as \n.
    if (code == '\\') {
      out += "\\\\";
    } else if (!is_control(code)) {
      out.append(text.substr(at - length, length));
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == 0x1B) {
      out += "\\e";
    } else if (code < 0x80) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
      out += escaped;
    } else if (code <= 0xFFFF) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      out += escaped;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\U%08x", code);
      out += escaped;
    }
  }
  return out;
}

// The message is escaped whole, so one that holds a newline still takes a single line.
void say(const std::string &message) {
  std::fprintf(stderr, "keldra-keys: %s\n", printable(message).c_str());
}

void say_warning(const std::string &message) {
  say("warning: " + message);
}

namespace {
// Shared by the whole program: print_line() follows it from the moment listings_to() changes it,
// so redirect before the first line is printed.
std::FILE *listing = stdout;
} // namespace

void print_line(const std::string &line) {
  std::fprintf(listing, "%s\n", printable(line).c_str());
}

void listings_to(std::FILE *stream) { listing = stream; }

} // namespace keldra_keys
