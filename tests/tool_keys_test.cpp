// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The tool's key text and check's metrics met directly: id lists against a
// set of the ids they name, new keys and file keys by their form, the
// comment lines that remember a key, and the metrics text that monitoring
// reads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/check/check_metrics.h"
#include "tools/filekey/file_key_sources.h"
#include "tools/keytext/key_generation.h"
#include "tools/keytext/key_lines.h"
#include "tools/keytext/key_metadata.h"
#include "tools/keytext/key_retirement.h"

namespace keldra_keys {
namespace {

// The ids a list names, as the spans it writes, read from the rule: items between
// commas, each an id from 1 to 4294967295 in at most ten digits or two of
// them joined by "-" in order. False for anything else.
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
// Works as the plain model that parse_id_ranges is held against. Spans are pushed in the order of
// the list and are neither sorted nor merged, so "3,1-4" gives {3,3} and {1,4}. On false, ids
// still holds the spans read before the bad item.
bool reference_ids(const std::string &list, Spans &ids) {
  ids.clear();
  const auto id = [](const std::string &s, uint64_t &v) {
    // These checks come before std::stoull, which throws on empty text and on a number too big for
    // it. Ten digits reach 9999999999 at most, which fits in 64 bits, so the range test below sees
    // the true value. Leading zeros pass: "01" is id 1.
    if (s.empty() || s.size() > 10 ||
        s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    v = std::stoull(s);
    return v >= 1 && v <= 4294967295ull;
  };
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    // The split is at the first dash, so a second one stays in the right half and fails the digit
    // check: "1-2-3" gives "1" and "2-3". A dash at either end leaves an empty half, which is
    // refused as well.
    const size_t dash = item.find('-');
    uint64_t a = 0, b = 0;
    bool okay;
    if (dash == std::string::npos) {
      okay = id(item, a);
      b = a;
    } else {
      okay = id(item.substr(0, dash), a) && id(item.substr(dash + 1), b) &&
             b >= a;
    }
    if (!okay)
      return false;
    ids.push_back({a, b});
    if (comma == std::string::npos)
      return true;
    // After a trailing comma, start equals list.size(). substr accepts that position and returns
    // an empty item, so "1," goes round once more and is refused.
    start = comma + 1;
  }
}

// Compares parse_id_ranges with reference_ids on 20000 generated lists, valid and invalid, then
// checks the limits by hand. Both must agree on whether a list is valid and, when it is, on which
// ids it names and how many.
TEST(IdRanges, ListsNameTheIdsTheReferenceFinds) {
  // The fixed seed makes mt19937 give the same numbers in each run, so a failing list comes up
  // again.
  std::mt19937 rng(16);
  // The dash and the comma stand twice so that they are drawn more often. Neighbouring pieces run
  // together, so "1" and "2" drawn in a row make the id 12.
  const char *pieces[] = {"1", "2", "3", "5", "7", "8", "9", "10", "12", "0",
                          "-", "-", ",", ",", "x", " ", "01", "+1"};
  size_t taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string list;
    const unsigned n = 1 + static_cast<unsigned>(rng() % 7);
    for (unsigned p = 0; p < n; ++p)
      list += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    if (i % 10 == 0) {
      // Long lists, of many ranges that start alike: where a sort that
      // takes equal starts for ordered ones runs off its ends.
      list.clear();
      // From 17 to 64 ranges with starts from 1 to 12, so by number alone some starts must repeat.
      // These lists are built without bad items.
      const unsigned count = 17 + static_cast<unsigned>(rng() % 48);
      for (unsigned r = 0; r < count; ++r) {
        const unsigned a = 1 + static_cast<unsigned>(rng() % 12);
        const unsigned b = a + static_cast<unsigned>(rng() % 3);
        list += (r == 0 ? "" : ",") + std::to_string(a) +
                (b > a ? "-" + std::to_string(b) : "");
      }
    }
    Spans want;
    const bool ok = reference_ids(list, want);
    std::vector<IdRange> ranges;
    std::string error;
    ASSERT_EQ(parse_id_ranges(list, ranges, error), ok) << "'" << list << "'";
    if (!ok) {
      // A refused list is checked for its message alone; what ranges holds after a refusal is not
      // looked at.
      EXPECT_NE(error.find("is not a key id"), std::string::npos) << error;
      continue;
    }
    ++taken;
    // Ascending and apart, with a gap between each two.
    for (size_t r = 0; r < ranges.size(); ++r) {
      ASSERT_LE(ranges[r].first, ranges[r].last) << list;
      if (r > 0) {
        // Ranges that touch must have been joined: 1-2 and 3 fail here, as 3 is not greater than 2
        // + 1. The sum is done in 64 bits so that a range ending at 4294967295 does not wrap to 0.
        ASSERT_GT(uint64_t{ranges[r].first}, uint64_t{ranges[r - 1].last} + 1)
            << list;
      }
    }
    // The same ids: both are unions of spans, so they agree everywhere
    // when they agree at each end of each span and beside it.
    const auto wanted = [&](uint64_t id) {
      for (const auto &[a, b] : want)
        if (id >= a && id <= b)
          return true;
      return false;
    };
    const auto got = [&](uint64_t id) {
      for (const IdRange &r : ranges)
        if (id >= r.first && id <= r.last)
          return true;
      return false;
    };
    // Collects the ends of the spans from both sides, with the id before and the id after. Taking
    // them from the parsed ranges too shows an id that the parser added, not just one it lost. The
    // ids are 64 bits wide, so b + 1 is right even at 4294967295.
    std::set<uint64_t> edges;
    for (const auto &[a, b] : want)
      edges.insert({a - 1, a, b, b + 1});
    for (const IdRange &r : ranges)
      edges.insert({uint64_t{r.first} - 1, uint64_t{r.first}, uint64_t{r.last},
                    uint64_t{r.last} + 1});
    for (uint64_t id : edges)
      ASSERT_EQ(got(id), wanted(id)) << list << ": id " << id;
    // As many ids as the spans cover, counted between their edges.
    uint64_t count = 0;
    // Membership changes only at an edge, since the start of each span and the id after its end
    // are both in the set. So the id at one edge stands for the whole stretch up to the next. For
    // "1-3,5" the edges are 0, 1, 3, 4, 5 and 6, and the sum is 2 + 1 + 1 = 4. The last edge lies
    // past the highest span and adds nothing.
    for (auto at = edges.begin(); std::next(at) != edges.end(); ++at)
      if (wanted(*at))
        count += *std::next(at) - *at;
    ASSERT_EQ(id_count(ranges), count) << list;
  }
  EXPECT_GT(taken, 1000u);

  std::vector<IdRange> ranges;
  std::string error;
  // Two touching ranges, given in falling order, must become the one range of all valid ids. Their
  // count is the largest value 32 bits can hold.
  ASSERT_TRUE(parse_id_ranges("4294967295,1-4294967294", ranges, error));
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].first, 1u);
  EXPECT_EQ(ranges[0].last, 4294967295u);
  EXPECT_EQ(id_count(ranges), 4294967295u);
  // One case for each way to leave the form: nothing at all, ids just outside the limits, too many
  // digits, empty items, a reversed range, missing ends, extra dashes and a letter.
  for (const char *bad : {"", "0", "4294967296", "99999999999", "1,", ",1",
                          "3-1", "1-", "-1", "1--2", "1-2-3", "a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_id_ranges(bad, ranges, error));
    EXPECT_NE(error.find("'"), std::string::npos) << error;
  }
}

// Lower-case digits only. Empty text passes, which random_hex with a count of 0 relies on, so the
// callers check the length apart.
bool all_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Generation, KeysAndFileKeysHaveTheirLengthAndDiffer) {
  // Shared by the whole test, so that keys, key lines, longer random texts and file keys are all
  // held against what was made before them.
  std::set<std::string> seen;
  for (unsigned bits : {128u, 192u, 256u}) {
    for (uint32_t id : {1u, 42u, 4294967295u}) {
      keldra::SecretString line;
      keldra::keyentry entry{};
      ASSERT_TRUE(key_line(id, bits, line, entry));
      const std::string text(line.view());
      const std::string head = std::to_string(id) + ";";
      // rfind with position 0 looks at the start of the text alone, so this tests for a prefix.
      ASSERT_EQ(text.rfind(head, 0), 0u) << text;
      // The id and its semicolon, four bits to a hex digit, and the line end. Id 42 with 128 bits
      // makes 3 + 32 + 1 = 36 bytes.
      ASSERT_EQ(text.size(), head.size() + bits / 4 + 1) << text;
      EXPECT_EQ(text.back(), '\n');
      const std::string hex = text.substr(head.size(), bits / 4);
      EXPECT_TRUE(all_hex(hex)) << hex;
      EXPECT_EQ(entry.id, id);
      EXPECT_EQ(entry.length, bits / 8);
      // Two hex digits and the terminating NUL that snprintf writes.
      char two[3];
      std::string from_entry;
      for (uint32_t i = 0; i < entry.length; ++i) {
        std::snprintf(two, sizeof two, "%02x", entry.key[i]);
        from_entry += two;
      }
      EXPECT_EQ(from_entry, hex) << "the entry is the line's key";
      EXPECT_TRUE(seen.insert(hex).second) << "a key made twice";
      keldra::SecretString plain;
      // The form of key_line without an entry must give a line of the same length, with a new key
      // in it.
      ASSERT_TRUE(key_line(id, bits, plain));
      EXPECT_EQ(plain.view().size(), text.size());
      EXPECT_TRUE(seen.insert(std::string(plain.view())).second);
    }
  }
  // The counts lie on both sides of 16 and 32 bytes, and 0 must succeed with empty text.
  for (size_t count : {0u, 1u, 16u, 31u, 32u, 33u, 100u}) {
    keldra::SecretString hex;
    ASSERT_TRUE(random_hex(count, hex));
    EXPECT_EQ(hex.view().size(), 2 * count);
    EXPECT_TRUE(all_hex(hex.view()));
    // The comparison below takes the first and the last 16 bytes. At 33 bytes these do not
    // overlap, while at 16 they would be the same bytes, and at 1 the subtraction in the second
    // substr would wrap.
    if (count > 32) {
      EXPECT_TRUE(seen.insert(std::string(hex.view())).second);
      // Past the first block too, each byte is drawn anew.
      EXPECT_NE(hex.view().substr(0, 32), hex.view().substr(2 * count - 32));
    }
  }
  // Two rounds, so that the second file key is held against the first through seen. The 65 bytes
  // are 64 hex digits and a line end.
  for (int i = 0; i < 2; ++i) {
    keldra::SecretString key;
    ASSERT_TRUE(new_file_key(key));
    ASSERT_EQ(key.view().size(), 65u);
    EXPECT_EQ(key.view().back(), '\n');
    EXPECT_TRUE(all_hex(key.view().substr(0, 64)));
    EXPECT_TRUE(seen.insert(std::string(key.view())).second);
  }
  const std::string header = generated_header();
  // The text is checked on either side of the time, which differs from run to run.
  EXPECT_EQ(header.rfind("# Keldra key file, made by keldra-keys generate on ",
                         0),
            0u);
  EXPECT_NE(header.find(" UTC.\n# Each line: key id;key in hex."),
            std::string::npos)
      << header;
}

TEST(KeyText, KeyLinesAreFoundAsTheServerReadsThem) {
  const std::string text = "# a comment\n"
                           "1;00ff\n"
                           "  \t 12;abCDEF # rest\r\n"
                           "\n"
                           "x3;00\n"
                           "4294967295;0a";
  const std::vector<KeyLine> lines = key_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].line, 2u);
  EXPECT_EQ(lines[0].id, 1u);
  EXPECT_EQ(lines[0].hex, "00ff");
  // The span from start to end takes in the line end, so cutting it out removes the whole line.
  EXPECT_EQ(text.substr(lines[0].start, lines[0].end - lines[0].start),
            "1;00ff\n");
  EXPECT_EQ(lines[1].line, 3u);
  EXPECT_EQ(lines[1].id, 12u);
  // The hex keeps its upper and lower case as written, without the blank and the comment after it.
  EXPECT_EQ(lines[1].hex, "abCDEF");
  EXPECT_EQ(lines[2].line, 6u);
  EXPECT_EQ(lines[2].id, 4294967295u);
  EXPECT_EQ(lines[2].hex, "0a");
  // With no line end to take in, the last span stops at the end of the text.
  EXPECT_EQ(lines[2].end, text.size());
  // The text ends at its first NUL, as the server reads it.
  EXPECT_EQ(key_lines(std::string("1;00\n\0\n2;00\n", 12)).size(), 1u);
}

TEST(KeyText, CommentLinesRememberEachKeysDateUserAndLabel) {
  // Each key line follows a comment that is good or wrong in one way. The wrong ones: 3 and 11
  // name a 29 February in a common year, 6 has second 60, 7 lies before 1970, 8 has a month of one
  // digit, 9 lacks the space after the hash, and the comment above key 4 names key 5.
  const std::string text =
      "# keldra-keys: key 1 made 2026-12-21T12:00:00Z by root, label \"a "
      "\\\"b\"\n"
      "1;00\n"
      "# keldra-keys: key 2 made 2024-02-29T23:59:59Z by ops\r\n"
      "2;00\n"
      "# keldra-keys: key 3 made 2023-02-29T00:00:00Z by ops\n"
      "3;00\n"
      "# keldra-keys: key 5 made 2026-01-01T00:00:00Z by ops\n"
      "4;00\n"
      "# keldra-keys: key 6 made 2026-01-01T00:00:60Z by x\n"
      "6;00\n"
      "# keldra-keys: key 7 made 1969-12-31T23:59:59Z by x\n"
      "7;00\n"
      "# keldra-keys: key 8 made 2026-1-01T00:00:00Z by x\n"
      "8;00\n"
      "#keldra-keys: key 9 made 2026-01-01T00:00:00Z by x\n"
      "9;00\n"
      "# keldra-keys: key 10 made 1970-01-01T00:00:01Z by x, label \"\"\n"
      "10;00\n"
      "# keldra-keys: key 11 made 2100-02-29T00:00:00Z by x\n"
      "11;00\n"
      "# keldra-keys: key 12 made 2000-02-29T00:00:00Z by x\n"
      "12;00\n";
  const MetadataIndex index = key_metadata(text, key_lines(text), false);
  const KeyMetadata *one = index.find(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->made, 1797854400);
  EXPECT_EQ(one->made_text, "2026-12-21T12:00:00Z");
  EXPECT_EQ(one->user, "root");
  // The label comes back as it stands in the comment, with its backslash. The escaped quote must
  // not end it.
  EXPECT_EQ(one->label, "a \\\"b");
  const KeyMetadata *two = index.find(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->made, 1709251199) << "a leap day, and a CR LF";
  EXPECT_EQ(two->user, "ops");
  EXPECT_EQ(two->label, "");
  // Days and seconds that never were, and a form not ours, are no time.
  for (uint32_t id : {3u, 6u, 7u, 8u, 11u}) {
    // A comment with a bad time is still found; only made is 0, which stands for no time. That is
    // why key 10 is dated one second after the start of 1970, the first time that can be told from
    // none.
    const KeyMetadata *m = index.find(id);
    ASSERT_NE(m, nullptr) << id;
    EXPECT_EQ(m->made, 0) << id << ": " << m->made_text;
  }
  EXPECT_EQ(index.find(4), nullptr) << "another key's comment";
  EXPECT_EQ(index.find(5), nullptr);
  EXPECT_EQ(index.find(9), nullptr) << "not the tool's mark";
  const KeyMetadata *ten = index.find(10);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(ten->made, 1);
  EXPECT_EQ(ten->user, "x");
  EXPECT_EQ(ten->label, "");
  ASSERT_NE(index.find(12), nullptr);
  EXPECT_EQ(index.find(12)->made, 951782400) << "a leap day of a 400th year";

  // Of an id on two lines, the last line's comment counts, or its lack.
  const std::string twice =
      "# keldra-keys: key 2 made 2026-01-01T00:00:00Z by first\n2;00\n"
      "# keldra-keys: key 2 made 2026-01-02T00:00:00Z by second\n2;01\n"
      "# keldra-keys: key 3 made 2026-01-01T00:00:00Z by first\n3;00\n"
      "3;01\n";
  // The third argument is true here, where ids stand on two lines, and false in the other calls of
  // this file, whose key lines have distinct ids.
  const MetadataIndex repeated = key_metadata(twice, key_lines(twice), true);
  ASSERT_NE(repeated.find(2), nullptr);
  EXPECT_EQ(repeated.find(2)->user, "second");
  EXPECT_EQ(repeated.find(3), nullptr) << "hidden by a line without one";

  EXPECT_EQ(metadata_mark(7), "# keldra-keys: key 7 ");
  const std::string line = metadata_line(7, "payments");
  EXPECT_EQ(line.rfind("# keldra-keys: key 7 made ", 0), 0u) << line;
  // The 19 bytes are the comma, the word, the quoted label and the line end: 8 + 10 + 1.
  EXPECT_EQ(line.substr(line.size() - 19), ", label \"payments\"\n") << line;
  // The fixed text before the time is 26 bytes for an id of one digit, and the time itself is 20.
  // A longer id here would shift the cut.
  const std::string made = line.substr(26, 20);
  // The line is put above a key line of the same id, as a comment counts only there, and read
  // back. So writer and reader are held to one form.
  const std::string back_text = line + "7;00\n";
  const MetadataIndex read_back =
      key_metadata(back_text, key_lines(back_text), false);
  const KeyMetadata *back = read_back.find(7);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->made_text, made);
  EXPECT_GT(back->made, 1700000000);
  EXPECT_EQ(back->label, "payments");
  EXPECT_EQ(metadata_line(7, "").find("label"), std::string::npos);
}

// The seconds since 1970 of a day of the proleptic Gregorian calendar,
// from the rule: 365 days a year, one more every 4th but every 100th,
// again every 400th. -1 for a day the month does not have.
long long reference_seconds(int year, int month, int day, int hour,
                            int minute, int second) {
  // By this rule 2000 and 2400 are leap years and 2100 is not.
  const auto leap = [](int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  };
  const int lengths[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30,
                         31, 31,                   30, 31, 30, 31};
  // The month indexes the table unchecked, so callers must pass 1 to 12. The day, hour, minute and
  // second are checked for being too large, and the day for being below 1.
  if (day < 1 || day > lengths[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return -1;
  // Counts whole days gone by, so the first of a month adds none. For 29 February 2000 that is 28,
  // then 10957 for the years from 1970, then 31 for January: 11016 days, or 951782400 seconds at
  // midnight. Years before 1970 would add nothing, so callers must not pass them.
  long long days = day - 1;
  for (int y = 1970; y < year; ++y)
    days += leap(y) ? 366 : 365;
  for (int m = 1; m < month; ++m)
    days += lengths[m - 1];
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Builds one text of 7 x 12 x 33 = 2772 commented keys and reads it in one go. The years take in
// common and leap years, and centuries of both kinds; days 0 and 32 exist in no month.
TEST(KeyText, EveryDayOfTheCalendarIsReadAsTheRuleHasIt) {
  std::string text;
  std::vector<long long> expected;
  char made[32];
  for (int year : {1970, 1999, 2000, 2023, 2024, 2100, 2400})
    for (int month = 1; month <= 12; ++month)
      for (int day = 0; day <= 32; ++day) {
        // The last second of the day, or on three days of the month a
        // time past each end of it.
        const int hour = day == 15 ? 24 : 23, minute = day == 16 ? 60 : 59,
                  second = day == 17 ? 60 : 59;
        std::snprintf(made, sizeof made, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                      year, month, day, hour, minute, second);
        // Taken before the push, so ids start at 1, as 0 is no key id, and expected[i] belongs to
        // id i + 1.
        const uint32_t id = static_cast<uint32_t>(expected.size() + 1);
        text += "# keldra-keys: key " + std::to_string(id) + " made " + made +
                " by x\n" + std::to_string(id) + ";00\n";
        expected.push_back(
            reference_seconds(year, month, day, hour, minute, second));
      }
  const MetadataIndex index = key_metadata(text, key_lines(text), false);
  for (size_t i = 0; i < expected.size(); ++i) {
    const KeyMetadata *m = index.find(static_cast<uint32_t>(i + 1));
    ASSERT_NE(m, nullptr) << i + 1;
    // The reference says -1 for a time that does not exist and the reader says 0. The two cannot
    // be confused, since the earliest real time here is the last second of 1 January 1970, which
    // is 86399.
    EXPECT_EQ(m->made, expected[i] < 0 ? 0 : expected[i]) << m->made_text;
  }
}

// A stamp is read only in its one form: any other byte at any of its
// places (a sign or a space where a digit goes, the bytes on either side of
// the digits, a digit where a mark goes) and it is no date.
TEST(KeyText, AStampOutOfItsFormAtAnyPlaceIsNoDate) {
  const std::string good = "2026-01-02T03:04:05Z";
  std::string text;
  std::vector<std::string> stamps;
  for (size_t at = 0; at < good.size(); ++at) {
    const bool digit = good[at] >= '0' && good[at] <= '9';
    // The slash and the colon are the ASCII neighbours of 0 and 9, so a digit check that is off by
    // one at either end lets one of them in. With 14 digits and 6 marks this makes 14 x 5 + 6 = 76
    // bad stamps.
    for (const char c : digit ? std::string("/:+- ") : std::string("0")) {
      std::string stamp = good;
      stamp[at] = c;
      stamps.push_back(stamp);
    }
  }
  // The unchanged stamp goes last and must be read. Without it the test would also pass if the
  // lines around the stamps were wrong and no date were read at all.
  stamps.push_back(good);
  for (size_t i = 0; i < stamps.size(); ++i)
    text += "# keldra-keys: key " + std::to_string(i + 1) + " made " +
            stamps[i] + " by x\n" + std::to_string(i + 1) + ";00\n";
  const MetadataIndex index = key_metadata(text, key_lines(text), false);
  for (size_t i = 0; i < stamps.size(); ++i) {
    const KeyMetadata *m = index.find(static_cast<uint32_t>(i + 1));
    ASSERT_NE(m, nullptr) << stamps[i];
    EXPECT_EQ(m->made != 0, stamps[i] == good) << stamps[i];
  }
}

TEST(KeyText, ARemovedKeyLeavesARetiringLineInEachOfItsPlaces) {
  // Key 2 stands in three places: under its own comment, under a comment that names key 3, and at
  // the end under a CR LF comment with no line end of its own.
  const std::string text =
      "# keldra-keys: key 2 made 2026-01-01T00:00:00Z by root\n2;aa\n"
      "1;00\n"
      "# keldra-keys: key 3 made 2026-01-01T00:00:00Z by root\n2;bb\n"
      "# keldra-keys: key 3 made 2026-01-01T00:00:00Z by root\n3;cc\n"
      "# keldra-keys: key 2 made 2026-01-01T00:00:00Z by root\r\n2;dd";
  const keldra::SecretString out = retire_key(text, 2);
  std::string shown(out.view());
  // The retiring lines, each of its time and user, made one.
  const std::string mark = "# keldra-keys: key 2 retired ";
  // Each retiring line is replaced by a fixed word so that the rest can be compared exactly. The
  // word does not contain the mark, so searching again from the same position moves on to the next
  // line.
  size_t retiring = 0;
  for (size_t at = shown.find(mark); at != std::string::npos;
       at = shown.find(mark, at)) {
    const size_t end = shown.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = shown.substr(at, end + 1 - at);
    // The 20 bytes between the mark and " by " are the time stamp.
    EXPECT_EQ(line.find(" by "), mark.size() + 20) << line;
    shown.replace(at, end + 1 - at, "RETIRED\n");
    ++retiring;
  }
  EXPECT_EQ(retiring, 3u);
  // A key's own comment goes with it, while the comment of key 3 above the second place stays. The
  // last retiring line gets a line end although the removed line had none.
  EXPECT_EQ(shown,
            "RETIRED\n1;00\n"
            "# keldra-keys: key 3 made 2026-01-01T00:00:00Z by root\nRETIRED\n"
            "# keldra-keys: key 3 made 2026-01-01T00:00:00Z by root\n3;cc\n"
            "RETIRED\n");
  EXPECT_EQ(retired_ids(out.view()), std::set<uint32_t>{2});
  // An id that is not in the text changes no byte, not even the CR LF or the missing last line
  // end.
  EXPECT_EQ(std::string(retire_key(text, 9).view()), text) << "no key 9";

  // What follows "retired " is not checked, so 7 counts without a time and 13 with nothing after
  // it. The rest fail on the verb, on an id of 0 or beyond 32 bits (one is beyond 64 bits too), or
  // on a blank too many or too few.
  EXPECT_EQ(retired_ids("# keldra-keys: key 4294967295 retired x by y\n"
                        "# keldra-keys: key 7 retired x by y\r\n"
                        "# keldra-keys: key 8 made x by y\n"
                        "# keldra-keys: key 0 retired x by y\n"
                        "# keldra-keys: key 4294967296 retired x by y\n"
                        "# keldra-keys: key 99999999999999999999 retired x\n"
                        "# keldra-keys: key  9 retired x by y\n"
                        "# keldra-keys: key 10 retiredx by y\n"
                        "#keldra-keys: key 11 retired x by y\n"
                        " # keldra-keys: key 12 retired x by y\n"
                        "# keldra-keys: key 13 retired "),
            (std::set<uint32_t>{7, 13, 4294967295u}));
}

TEST(KeyText, ALabelIsPrintableTextOfAtMost200Bytes) {
  std::string error;
  for (const std::string &good :
       {std::string(""), std::string("payments 2027"), std::string(200, 'a'),
        std::string("caf\xc3\xa9 \xe4\xb8\xad")})
    EXPECT_TRUE(valid_label(good, error)) << good << ": " << error;
  // The limit counts bytes, not characters: 66 characters of three bytes make 198, so two more
  // letters just fit and three do not.
  std::string long_text;
  for (int i = 0; i < 66; ++i)
    long_text += "\xe4\xb8\xad"; // 198 bytes
  EXPECT_TRUE(valid_label(long_text + "ab", error));
  EXPECT_FALSE(valid_label(long_text + "abc", error));
  EXPECT_FALSE(valid_label(std::string(201, 'a'), error));
  EXPECT_NE(error.find("200 bytes"), std::string::npos) << error;
  // Some of these are well-formed UTF-8 of two or three bytes, so a check of single bytes for
  // control codes would miss them. They must get the message about characters, not the one about
  // encoding.
  for (const std::string &bad :
       {std::string("a\nb"), std::string("a\"b"), std::string("\x1b[2J"),
        std::string("\x7f"), std::string("\xc2\x85"),
        std::string("\xe2\x80\xae"), std::string("\xe2\x81\xa6"),
        std::string("a\rb"), std::string("tab\t")}) {
    EXPECT_FALSE(valid_label(bad, error)) << bad;
    EXPECT_NE(error.find("no line end, control character or quote"),
              std::string::npos)
        << error;
  }
  // Three ways to be malformed: a byte that UTF-8 does not use, a first byte without the one that
  // must follow, and an encoded surrogate.
  for (const std::string &bad : {std::string("\xff"), std::string("\xc3"),
                                 std::string("\xed\xa0\x80")}) {
    EXPECT_FALSE(valid_label(bad, error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
  }
}

TEST(CheckMetrics, TheTextHasEachFigureKnownAndNoneElse) {
  CheckMetrics m;
  m.file = "/srv/keys.enc";
  m.passed = true;
  m.checked_at = 1800000000;
  m.keys = 16;
  // The struct holds times while the text gives ages, counted back from checked_at: a day and ten
  // days here.
  m.newest_made = 1800000000 - 86400;
  m.oldest_made = 1800000000 - 864000;
  m.backups = 3;
  m.backups_loading = 2;
  const std::string labels = "{file=\"/srv/keys.enc\"}";
  const std::string text = metrics_text(m);
  for (const std::string &sample :
       {"keldra_check_success" + labels + " 1\n",
        "keldra_check_timestamp_seconds" + labels + " 1800000000\n",
        "keldra_keys" + labels + " 16\n",
        "keldra_newest_key_age_seconds" + labels + " 86400\n",
        "keldra_oldest_key_age_seconds" + labels + " 864000\n",
        "keldra_backups" + labels + " 3\n",
        "keldra_backups_loading" + labels + " 2\n"}) {
    // The leading line end and the one in the sample pin down a whole line, so a name or value
    // that is merely the start of a longer one does not match.
    const size_t at = text.find("\n" + sample);
    EXPECT_NE(at, std::string::npos) << sample << " in\n" << text;
    const std::string name = sample.substr(0, sample.find('{'));
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find("# TYPE " + name + " gauge\n"), std::string::npos)
        << name;
  }
  // A figure check could not learn is left out, not given as 0; a date
  // ahead of the clock is no negative age.
  CheckMetrics failed;
  // Leaves passed and the other figures at their defaults, and puts the newest date 100 seconds
  // after the check, which must give an age of 0.
  failed.file = "/srv/keys.enc";
  failed.checked_at = 1800000000;
  failed.newest_made = 1800000100;
  const std::string bare = metrics_text(failed);
  EXPECT_NE(bare.find("keldra_check_success" + labels + " 0\n"),
            std::string::npos)
      << bare;
  EXPECT_NE(bare.find("keldra_newest_key_age_seconds" + labels + " 0\n"),
            std::string::npos)
      << bare;
  // These are starts of names searched for in the whole text, so the HELP and TYPE lines of a
  // missing figure must be absent too.
  for (const char *absent : {"keldra_keys", "keldra_oldest", "keldra_backups"})
    EXPECT_EQ(bare.find(absent), std::string::npos) << absent << "\n" << bare;
  EXPECT_EQ(bare.find("} -"), std::string::npos) << bare;
}

TEST(CheckMetrics, APathIsOneLabelValueWhateverItHolds) {
  // Returns the escaped label value as it stands in the text, between the opening quote and the
  // closing one. It looks for the value 0 after the label, which holds because passed is left
  // unset.
  const auto label_of = [](const std::string &path) {
    CheckMetrics m;
    m.file = path;
    const std::string text = metrics_text(m);
    const std::string head = "\nkeldra_check_success{file=\"";
    const size_t from = text.find(head) + head.size();
    return text.substr(from, text.find("\"} 0\n", from) - from);
  };
  EXPECT_EQ(label_of("/srv/keys.enc"), "/srv/keys.enc");
  EXPECT_EQ(label_of("/srv/we\"ird"), "/srv/we\\\"ird");
  // Two escapes follow one another here. A backslash in the path is doubled, then the label's own
  // escape doubles both, which makes four. In the same way an unprintable byte becomes a backslash
  // with its hex code, and that backslash is doubled. A quote and a line feed go through the
  // label's escape alone and get one backslash.
  EXPECT_EQ(label_of("/srv/a\\b"), "/srv/a\\\\\\\\b");
  EXPECT_EQ(label_of("/srv/line\nfeed"), "/srv/line\\nfeed");
  EXPECT_EQ(label_of("/srv/\xff"), "/srv/\\\\xff");
  EXPECT_EQ(label_of("/srv/\x1b\t"), "/srv/\\\\x1b\\\\x09");
  EXPECT_EQ(label_of("/srv/\xe2\x80\xae"), "/srv/\\\\xe2\\\\x80\\\\xae");
  EXPECT_EQ(label_of("/srv/caf\xc3\xa9"), "/srv/caf\xc3\xa9");
  // No label value lets a line end, or an unescaped quote, through.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string path = "/";
    for (int n = 0; n < 8; ++n)
      path += static_cast<char>(rng() % 256);
    const std::string label = label_of(path);
    ASSERT_EQ(label.find('\n'), std::string::npos);
    for (size_t q = label.find('"'); q != std::string::npos;
         q = label.find('"', q + 1)) {
      size_t backslashes = 0;
      // An odd number of backslashes before a quote means that the quote is escaped; an even
      // number would be escaped backslashes and a quote that ends the value. The first condition
      // keeps the index from going below the start of the label.
      while (q > backslashes && label[q - 1 - backslashes] == '\\')
        ++backslashes;
      ASSERT_EQ(backslashes % 2, 1u) << label;
    }
  }
}

// Uses one Findings throughout and changes it step by step, so each check rests on the flags set
// before it and the order of the blocks matters.
TEST(CheckMetrics, OnlyWhatTheCheckLearntIsFigured) {
  Findings f;
  f.loaded = true;
  f.outcome.accepted = true;
  // Five keys, of which 4 gets no metadata. It still counts as a key and has no say in the ages.
  f.outcome.keys = {{1, 32}, {2, 32}, {3, 16}, {4, 32}, {5, 32}};
  const std::time_t started = 1800000000;
  KeyMetadata old_key, new_key, future_key, between;
  old_key.user = new_key.user = future_key.user = between.user = "root";
  old_key.made = started - 1000;
  new_key.made = started - 10;
  // One second past the tolerance for clocks that disagree, so this date must be ignored.
  // Otherwise it would be the newest.
  future_key.made = started + CLOCK_SLACK + 1;
  between.made = started - 500;
  // Dates in no order of the ids: the newest first, the last neither the
  // newest nor the oldest.
  f.metadata.add(1, new_key);
  f.metadata.add(2, old_key);
  f.metadata.add(3, future_key);
  f.metadata.add(5, between);
  f.metadata.done();
  // The third entry carries an error and must not count as a backup at all. Of the two that count,
  // the first alone is loading, which gives 2 and 1 below.
  f.backups = {{"k.~1~", 1, true, "", false, true},
               {"k.~2~", 2, false, "", false, true},
               {"k.~3~", 3, false, "no key file", false, false}};
  f.backups_known = true;
  // The third argument decides passed: 0 makes it true and 1 false, whatever the findings hold.
  CheckMetrics m = metrics_of("/srv/k", f, 0, started);
  EXPECT_EQ(m.file, "/srv/k");
  EXPECT_TRUE(m.passed);
  EXPECT_EQ(m.checked_at, started);
  ASSERT_TRUE(m.keys);
  EXPECT_EQ(*m.keys, 5u);
  ASSERT_TRUE(m.newest_made && m.oldest_made);
  EXPECT_EQ(*m.newest_made, started - 10) << "the future date is no age";
  EXPECT_EQ(*m.oldest_made, started - 1000);
  ASSERT_TRUE(m.backups && m.backups_loading);
  EXPECT_EQ(*m.backups, 2u);
  EXPECT_EQ(*m.backups_loading, 1u);

  // Just within the slack, a date counts.
  f.metadata = MetadataIndex();
  future_key.made = started + CLOCK_SLACK;
  f.metadata.add(3, future_key);
  f.metadata.done();
  m = metrics_of("/srv/k", f, 1, started);
  EXPECT_FALSE(m.passed);
  ASSERT_TRUE(m.newest_made);
  EXPECT_EQ(*m.newest_made, started + CLOCK_SLACK);
  EXPECT_EQ(*m.oldest_made, started + CLOCK_SLACK);

  // Takes the flags away one at a time. Unknown backups leave out both backup figures, and keys
  // that were not accepted leave out their number and their dates.
  f.backups_known = false;
  m = metrics_of("/srv/k", f, 0, started);
  EXPECT_FALSE(m.backups);
  EXPECT_FALSE(m.backups_loading);
  f.outcome.accepted = false;
  m = metrics_of("/srv/k", f, 1, started);
  EXPECT_FALSE(m.keys);
  EXPECT_FALSE(m.newest_made);
  f.loaded = false;
  // Backups are marked as known again, to show that this is not enough when the key file was not
  // loaded.
  f.backups_known = true;
  m = metrics_of("/srv/k", f, 1, started);
  EXPECT_FALSE(m.backups);
  // A relative name is the working folder's.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(metrics_of("keys.enc", f, 0, started).file,
            std::string(here) + "/keys.enc");
}

// A stream is named by its number after /dev/fd/ or /proc/self/fd/, in up
// to nine decimal digits of any kind; anything else names a file.
TEST(FileKeySources, DescriptorPathsNameTheirNumber) {
  for (int n = 0; n < 10; ++n)
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      EXPECT_EQ(descriptor_named(prefix + std::to_string(n)), n) << prefix;
      // Gives numbers of one to four digits, from 1 to 1000, beside the single digits above.
      EXPECT_EQ(descriptor_named(prefix + std::to_string(n * 111 + 1)),
                n * 111 + 1)
          << prefix;
    }
  EXPECT_EQ(descriptor_named("-"), 0);
  EXPECT_EQ(descriptor_named("/dev/stdin"), 0);
  // Nine digits is the longest number taken, and any such number fits in a 32-bit int. Ten digits
  // might not, and the first of the longer names below is refused.
  EXPECT_EQ(descriptor_named("/dev/fd/987654321"), 987654321);
  // The answer -1 means a file name. The cases are a missing number, one digit too many, a sign,
  // trailing or leading extra characters, a similar folder, a path without its last slash, and
  // names that are not descriptor paths of this form.
  for (const char *file : {"/dev/fd/", "/dev/fd/1234567890", "/dev/fd/-1",
                           "/dev/fd/3x", "/dev/fd/ 3", "/dev/fdx/3",
                           "/proc/self/fd", "keys.txt", "/dev/stdout", ""})
    EXPECT_EQ(descriptor_named(file), -1) << file;
}

} // namespace
} // namespace keldra_keys
