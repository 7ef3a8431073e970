// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_metadata.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "tools/commands.h"
#include "keyfile/owners.h"
#include "tools/key_lines.h"
#include "tools/utf8.h"

namespace keldra_keys {

namespace {

constexpr char MARK[] = "# keldra-keys: key ";

// The comment line just before `start`, without its newline.
std::string_view line_before(std::string_view text, size_t start) {
  if (start == 0)
    return {};
  const size_t end = start - 1; // the newline that ends it
  const size_t before = end == 0 ? std::string_view::npos
                                 : text.rfind('\n', end - 1);
  const size_t from = before == std::string_view::npos ? 0 : before + 1;
  return text.substr(from, end - from);
}

// A time written as keldra-keys writes it, YYYY-MM-DDTHH:MM:SSZ with every
// digit in its place, and one that was: no February 31st, no second 60
// (which strptime() and timegm() would take and move to another day); 0
// for anything else.
std::time_t utc_seconds(const std::string &iso) {
  static const char FORM[] = "dddd-dd-ddTdd:dd:ddZ";
  if (iso.size() != sizeof FORM - 1)
    return 0;
  for (size_t i = 0; i < iso.size(); ++i)
    if (FORM[i] == 'd' ? iso[i] < '0' || iso[i] > '9' : iso[i] != FORM[i])
      return 0;
  const auto number = [&](size_t at, size_t digits) {
    return std::stoi(iso.substr(at, digits));
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2),
            second = number(17, 2);
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59)
    return 0;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

} // namespace

bool valid_label(const std::string &label, std::string &error) {
  if (label.size() > 200) {
    error = "a label has at most 200 bytes";
    return false;
  }
  for (size_t at = 0; at < label.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(label, at, code);
    // A line end in a comment would end it, and what follows would be read
    // as key file text; a control could hide what a terminal shows.
    if (length == 0) {
      error = "a label must be UTF-8 text";
      return false;
    }
    if (is_control(code) || code == '"') {
      error = "a label may hold no line end, control character or quote";
      return false;
    }
    at += length;
  }
  return true;
}

std::string metadata_mark(uint32_t id) {
  return MARK + std::to_string(id) + " ";
}

std::string metadata_line(uint32_t id, const std::string &label) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::string line = std::string(MARK) + std::to_string(id) + " made " +
                     when + " by " + keyfile::user_name(getuid());
  if (!label.empty())
    line += ", label \"" + label + "\"";
  return line + "\n";
}

const KeyMetadata *MetadataIndex::find(uint32_t id) const {
  const auto at = std::lower_bound(
      entries_.begin(), entries_.end(), id,
      [](const auto &entry, uint32_t wanted) { return entry.first < wanted; });
  return at != entries_.end() && at->first == id ? &at->second : nullptr;
}

void MetadataIndex::add(uint32_t id, KeyMetadata metadata) {
  entries_.emplace_back(id, std::move(metadata));
}

void MetadataIndex::done() {
  // Stable: of an id's entries, the last line's stays last, and wins.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first)
      continue;
    if (kept != i)
      entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.resize(kept);
  // What hid an earlier line's comment has done its work.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const auto &entry) {
                                  return entry.second.made_text.empty() &&
                                         entry.second.user.empty();
                                }),
                 entries_.end());
}

MetadataIndex key_metadata(std::string_view text,
                           const std::vector<KeyLine> &lines, bool ids_repeat) {
  text = text.substr(0, text.find('\0'));
  MetadataIndex found;
  const std::string_view mark = MARK;
  for (const KeyLine &line : lines) {
    std::string_view comment = line_before(text, line.start);
    KeyMetadata m;
    if (!comment.empty() && comment.back() == '\r')
      comment.remove_suffix(1);
    size_t at = mark.size();
    const bool marked = comment.compare(0, mark.size(), mark) == 0;
    uint64_t id = 0;
    while (marked && at < comment.size() && comment[at] >= '0' &&
           comment[at] <= '9' && id <= 0xFFFFFFFFu)
      id = id * 10 + static_cast<uint64_t>(comment[at++] - '0');
    const std::string_view made = " made ";
    const size_t by = comment.find(" by ", at);
    if (!marked || id != line.id || comment.compare(at, made.size(), made) != 0 ||
        by == std::string_view::npos) {
      // A line of an id with no comment of its own hides an earlier one's.
      if (ids_repeat)
        found.add(line.id, KeyMetadata());
      continue;
    }
    at += made.size();
    m.made_text = std::string(comment.substr(at, by - at));
    m.made = utc_seconds(m.made_text);
    const size_t label = comment.find(", label \"", by);
    m.user = std::string(comment.substr(
        by + 4, label == std::string_view::npos ? std::string_view::npos
                                                : label - by - 4));
    if (label != std::string_view::npos) {
      const size_t from = label + 9;
      const size_t to = comment.rfind('"');
      if (to != std::string_view::npos && to >= from)
        m.label = std::string(comment.substr(from, to - from));
    }
    found.add(line.id, std::move(m));
  }
  found.done();
  return found;
}

} // namespace keldra_keys
