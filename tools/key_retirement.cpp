// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_retirement.h"

#include <ctime>
#include <string>
#include <unistd.h>

#include "keyfile/owners.h"
#include "tools/key_lines.h"
#include "tools/key_metadata.h"

namespace keldra_keys {

namespace {

// Retires a key id in a key file's text and finds the ids already retired. The two sides share
// this word: retiring_line() writes it after the mark that metadata_mark() gives, and
// retired_ids() looks for it there, so a change to either form must be made to both. retire_key()
// builds new text and leaves its input alone.
constexpr char RETIRED[] = "retired ";

std::string retiring_line(uint32_t id) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return metadata_mark(id) + RETIRED + when + " by " +
         keyfile::user_name(getuid()) + "\n";
}

} // namespace

keyfile::SecretString retire_key(std::string_view text, uint32_t id) {
  keyfile::SecretString out;
  out.value().reserve(text.size() + 64);
  // Everything in the text before this offset has been copied or dropped.
  size_t kept = 0;
  // A key's comment line goes with it: one left behind would tell of a
  // key that is not there.
  const std::string comment = metadata_mark(id);
  const std::string retired = retiring_line(id);
  for (const KeyLine &line : key_lines(text)) {
    if (line.id != id)
      continue;
    size_t start = line.start;
    // The preceding line is looked at only if it lies wholly in the part not yet copied; the 2
    // also keeps start - 2 from wrapping below zero.
    if (start >= kept + 2 && text[start - 1] == '\n') {
      const size_t before = text.rfind('\n', start - 2);
      const size_t from = before == std::string_view::npos ? 0 : before + 1;
      // The mark ends in a space, so retiring key 7 leaves a comment of key 70 alone.
      if (from >= kept && text.compare(from, comment.size(), comment) == 0)
        start = from;
    }
    out.value().append(text.substr(kept, start - kept));
    out.value().append(retired);
    kept = line.end;
  }
  out.value().append(text.substr(kept));
  return out;
}

std::set<uint32_t> retired_ids(std::string_view text) {
  std::set<uint32_t> ids;
  const std::string_view mark = "# keldra-keys: key ";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, mark.size()) != mark)
      continue;
    size_t at = mark.size();
    uint64_t id = 0;
    const size_t digits = at;
    // Stops once the value passes 32 bits, so a long run of digits can't overflow the 64-bit sum:
    // 4294967296 ends the loop and is refused below.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' &&
           id <= 0xFFFFFFFFu)
      id = id * 10 + static_cast<uint64_t>(line[at++] - '0');
    // A metadata line, "key 7 made ...", drops out here, since " retired " must follow the digits.
    if (at == digits || id == 0 || id > 0xFFFFFFFFu ||
        line.substr(at, 1 + sizeof RETIRED - 1) !=
            " " + std::string(RETIRED))
      continue;
    ids.insert(static_cast<uint32_t>(id));
  }
  return ids;
}

} // namespace keldra_keys
