// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The tool's text met directly: UTF-8 read byte by byte, the escapes of
// the terminal and of JSON, and the quoting of unit files, each held
// against a plain reference of its rule on generated input (every byte,
// every class of 1 to 4 byte sequence, random strings from a fixed seed),
// and the messages as they reach standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/text/json_text.h"
#include "tools/text/notices.h"
#include "tools/text/terminal_text.h"
#include "tools/text/unit_file_text.h"
#include "tools/text/utf8.h"

namespace keldra_keys {
namespace {

// Well-formed UTF-8 as the Unicode standard tables it (the ranges of each
// byte after a lead), rather than decoded and then judged: the length of
// the sequence at `at`, 0 where none starts, and its code point.
size_t reference_sequence(const std::string &s, size_t at, uint32_t &code) {
  // Past the end of the string this gives 0x100, which lies outside every range tested below, so a
  // sequence cut short fails the same tests as a wrong byte and needs no length check of its own.
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  const auto b = [&](size_t i) -> unsigned {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0x100;
  };
  const auto in = [](unsigned v, unsigned lo, unsigned hi) {
    return v >= lo && v <= hi;
  };
  const unsigned lead = b(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // The limits of the second byte, which some leads narrow. The third and fourth bytes take the
  // full 0x80 to 0xBF whatever the lead.
  unsigned lo = 0x80, hi = 0xBF;
  size_t n;
  if (in(lead, 0xC2, 0xDF)) {
    n = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    n = 3;
    // E0 followed by 80 to 9F would spell a code point below U+0800, which has a shorter form.
    if (lead == 0xE0)
      lo = 0xA0;
    // ED followed by A0 to BF would spell the surrogates, U+D800 to U+DFFF.
    if (lead == 0xED)
      hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    n = 4;
    // F0 followed by 80 to 8F would spell a code point below U+10000, which three bytes can hold.
    if (lead == 0xF0)
      lo = 0x90;
    // F4 followed by 90 or more would pass U+10FFFF, the last code point.
    if (lead == 0xF4)
      hi = 0x8F;
  } else {
    // Stray continuations (80 to BF), C0 and C1, F5 to FF, and the 0x100 of an empty rest all end
    // here. `code` is left as it was, here and at the refusals below, so a caller must look at the
    // length before it reads the code point.
    return 0;
  }
  if (!in(b(1), lo, hi))
    return 0;
  for (size_t i = 2; i < n; ++i)
    if (!in(b(i), 0x80, 0xBF))
      return 0;
  // The lead gives its low 5, 4 or 3 bits and each later byte its low 6. E2 80 AE, for example, is
  // 2 << 12 | 0 << 6 | 0x2E, which is U+202E.
  code = n == 2   ? ((lead & 0x1Fu) << 6) | (b(1) & 0x3Fu)
         : n == 3 ? ((lead & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) |
                        (b(2) & 0x3Fu)
                  : ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) |
                        ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  return n;
}

// Shows raw bytes in failure messages, where ill-formed text could not be read. Going through
// unsigned char matters: a negative char would be widened and print as ffffffff rather than ff,
// too long for the buffer of two digits and a NUL.
std::string hex(const std::string &s) {
  std::string out;
  char two[4];
  for (unsigned char c : s) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Whether utf8_sequence() reads `s` as the reference does; the first
// difference is the failure.
bool same_sequence(const std::string &s) {
  uint32_t want = 0, got = 0;
  const size_t n = reference_sequence(s, 0, want);
  const size_t read = utf8_sequence(s, 0, got);
  // When both refuse the sequence the code points are not compared, since neither has to mean
  // anything then.
  if (read == n && (n == 0 || got == want))
    return true;
  ADD_FAILURE() << hex(s) << ": read " << read << " bytes as U+" << std::hex
                << got << ", not " << n << " as U+" << want;
  // The result lets the exhaustive loops stop at the first difference instead of reporting
  // thousands that share one cause.
  return false;
}

// Builds a string from byte values, so that a zero byte is kept, which a plain literal turned into
// a string would end at. Each value must fit in a byte, as the cast drops the higher bits.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned b : list)
    s += static_cast<char>(b);
  return s;
}

// The pairs also check that a byte after a complete sequence is left alone: 41 followed by FF must
// still read as one byte. They cover a two-byte lead with every possible second byte, and the
// longer leads cut short after two.
TEST(Utf8, EveryShortSequenceIsReadAsTheStandardTablesIt) {
  // Every byte alone, and every pair.
  for (unsigned a = 0; a < 256; ++a) {
    if (!same_sequence(bytes({a})))
      return;
    for (unsigned b = 0; b < 256; ++b)
      if (!same_sequence(bytes({a, b})))
        return;
  }
  // Every three-byte sequence of a lead that starts three or four, and the
  // boundary bytes after it for four.
  const unsigned edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                            0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  // The leads run on to FF, so those from F5 up, which start nothing, are tried with plausible
  // bytes behind them too. All 32 * 256 * 256 triples are read. Adding every fourth byte would
  // multiply the work by 256, so the four-byte forms take every sixteenth third byte and the
  // listed edges.
  for (unsigned a = 0xE0; a < 0x100; ++a)
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned c = 0; c < 256; ++c) {
        if (!same_sequence(bytes({a, b, c})))
          return;
        if (a >= 0xF0 && c % 16 == 0)
          for (unsigned d : edges)
            if (!same_sequence(bytes({a, b, c, d})))
              return;
      }
}

// Pins the rule to fixed examples that do not go through reference_sequence(), so a mistake shared
// by the reference and the code under test would still show here.
TEST(Utf8, NamedIllFormsAreNoText) {
  uint32_t code;
  for (const std::string &bad : {
           bytes({0xC0, 0xAF}),             // overlong "/"
           bytes({0xC1, 0xBF}),             // overlong, two bytes
           bytes({0xE0, 0x80, 0xAF}),       // overlong, three
           bytes({0xE0, 0x9F, 0xBF}),       // the last overlong of three
           bytes({0xF0, 0x8F, 0xBF, 0xBF}), // the last overlong of four
           bytes({0xED, 0xA0, 0x80}),       // a high surrogate
           bytes({0xED, 0xBF, 0xBF}),       // a low surrogate
           bytes({0xF4, 0x90, 0x80, 0x80}), // past U+10FFFF
           bytes({0xF5, 0x80, 0x80, 0x80}),
           bytes({0x80}), bytes({0xBF}), // stray continuations
           bytes({0xC3, 0x41}), bytes({0xE2, 0x80, 0x41}),
           bytes({0xE2, 0x80, 0xC0}), bytes({0xF0, 0x9F, 0x98, 0x41}),
           bytes({0xC3}), bytes({0xE2, 0x82}), bytes({0xF0, 0x9F, 0x98}),
           bytes({0xFE}), bytes({0xFF}),
       })
    EXPECT_EQ(utf8_sequence(bad, 0, code), 0u) << hex(bad);
  // The first or last code point on each side of a limit: where the length grows, around the
  // surrogates, and the very last one. Together with the refusals above they fix each limit from
  // both sides.
  for (const auto &good : std::vector<std::pair<std::string, uint32_t>>{
           {bytes({0xC2, 0x80}), 0x80},
           {bytes({0xDF, 0xBF}), 0x7FF},
           {bytes({0xE0, 0xA0, 0x80}), 0x800},
           {bytes({0xED, 0x9F, 0xBF}), 0xD7FF},
           {bytes({0xEE, 0x80, 0x80}), 0xE000},
           {bytes({0xEF, 0xBF, 0xBF}), 0xFFFF},
           {bytes({0xF0, 0x90, 0x80, 0x80}), 0x10000},
           {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 0x10FFFF},
       }) {
    // Cleared for each row, so that a value left from the row before cannot pass for this one's.
    code = 0;
    EXPECT_EQ(utf8_sequence(good.first, 0, code), good.first.size())
        << hex(good.first);
    EXPECT_EQ(code, good.second) << hex(good.first);
  }
  // Read where it starts, and no further than the text goes.
  const std::string text = "a\xc3\xa9" "b\xe2\x82";
  // In this text `a` is at 0, the two bytes of é at 1 and 2, `b` at 3, and a three-byte sequence
  // lacking its last byte at 4.
  EXPECT_EQ(utf8_sequence(text, 1, code), 2u);
  EXPECT_EQ(code, 0xE9u);
  EXPECT_EQ(utf8_sequence(text, 3, code), 1u);
  EXPECT_EQ(code, uint32_t('b'));
  EXPECT_EQ(utf8_sequence(text, 4, code), 0u);
  // The view ends between the two bytes of é. The missing byte is still there in memory behind the
  // view, so this fails if the reader looks past the length it was given.
  EXPECT_EQ(utf8_sequence(std::string_view(text).substr(0, 2), 1, code), 0u);
}

// A few characters of each kind that must never reach a terminal as they
// are, and their neighbours that are plain text.
TEST(Utf8, ControlsFormatCharactersAndSeparatorsAreHidden) {
  std::vector<uint32_t> hidden;
  for (uint32_t c = 0; c < 0x20; ++c)
    hidden.push_back(c);
  for (uint32_t c = 0x7F; c < 0xA0; ++c) // DEL and C1
    hidden.push_back(c);
  for (uint32_t c : {0x00ADu, 0x0600u, 0x0605u, 0x061Cu, 0x06DDu, 0x070Fu,
                     0x0890u, 0x0891u, 0x08E2u, 0x180Eu,
                     // zero-width, and the marks of direction
                     0x200Bu, 0x200Cu, 0x200Du, 0x200Eu, 0x200Fu,
                     // separators, embeddings and overrides
                     0x2028u, 0x2029u, 0x202Au, 0x202Bu, 0x202Cu, 0x202Du,
                     0x202Eu,
                     // invisible operators, isolates, deprecated formats
                     0x2060u, 0x2064u, 0x2066u, 0x2067u, 0x2068u, 0x2069u,
                     0x206Au, 0x206Fu, 0xFEFFu, 0xFFF9u, 0xFFFBu, 0x110BDu,
                     0x110CDu, 0x13430u, 0x13438u, 0x1BCA0u, 0x1BCA3u,
                     0x1D173u, 0x1D17Au, 0xE0001u, 0xE0020u, 0xE007Fu})
    hidden.push_back(c);
  // is_control() answers for more than the control characters proper: format characters and the
  // line and paragraph separators count as well, since they can reorder or hide the text around
  // them.
  for (uint32_t c : hidden)
    EXPECT_TRUE(is_control(c)) << std::hex << c;
  // Mostly the code points just before and just after a hidden one or a hidden range, so a range
  // that is one too wide is caught. U+061B and U+061D, for example, enclose the hidden U+061C.
  for (uint32_t c :
       {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xACu, 0xAEu, 0xE9u, 0x5FFu, 0x606u,
        0x61Bu, 0x61Du, 0x6DCu, 0x6DEu, 0x70Eu, 0x710u, 0x88Fu, 0x892u,
        0x8E1u, 0x8E3u, 0x180Du, 0x180Fu, 0x200Au, 0x2010u, 0x2027u, 0x202Fu,
        0x205Fu, 0x2070u, 0xFEFEu, 0xFF00u, 0xFFF8u, 0xFFFCu, 0xFFFDu,
        0x110BCu, 0x110BEu, 0x110CCu, 0x110CEu, 0x1342Fu, 0x13439u, 0x1BC9Fu,
        0x1BCA4u, 0x1D172u, 0x1D17Bu, 0x1F600u, 0xE0000u, 0xE0002u,
        0xE001Fu, 0xE0080u, 0x10FFFFu})
    EXPECT_FALSE(is_control(c)) << std::hex << c;
}

// The terminal's escapes, written out from the rule: bytes that are no
// UTF-8 and C1 controls as \xNN a byte, \\, the short forms, \xNN for
// other C0 and DEL, \uNNNN and \UNNNNNNNN for hidden code points, and all
// else as it is.
std::string reference_printable(const std::string &s) {
  std::string out;
  char e[16];
  for (size_t at = 0; at < s.size();) {
    uint32_t c = 0;
    size_t n = reference_sequence(s, at, c);
    // A C1 control is well-formed UTF-8 of two bytes, yet it is written byte by byte: U+009B comes
    // out as \xc2\x9b. Where no sequence starts, just one byte is taken, so that reading picks up
    // again at the very next one and good text after a bad byte is kept.
    if (n == 0 || (c >= 0x80 && c < 0xA0)) {
      for (size_t i = 0; i < (n ? n : 1); ++i) {
        std::snprintf(e, sizeof e, "\\x%02x",
                      static_cast<unsigned char>(s[at + i]));
        out += e;
      }
      at += n ? n : 1;
      continue;
    }
    const std::string raw = s.substr(at, n);
    at += n;
    // Doubling the backslash keeps the output unambiguous: a real ESC gives \e, while a backslash
    // and an e in the input give \\e. The short forms have to be tried before is_control(), which
    // is true for newline, tab, return and ESC as well.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == 0x1B)
      out += "\\e";
    else if (!is_control(c))
      out += raw;
    else {
      // The widths are fixed at 2, 4 and 8 digits, so a digit that follows in the text cannot be
      // taken for part of the escape. C1 controls have been dealt with above, so the two-digit
      // form is left with C0 and DEL.
      std::snprintf(e, sizeof e,
                    c < 0x80 ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x",
                    c);
      out += e;
    }
  }
  return out;
}

// JSON's: " and \ and the short forms escaped, a hidden code point as
// \uNNNN (a surrogate pair past U+FFFF), a byte that is no UTF-8 as the
// text \xNN, and so a backslash as the text \\.
std::string reference_json(const std::string &s) {
  std::string out = "\"";
  char e[32];
  for (size_t at = 0; at < s.size();) {
    uint32_t c = 0;
    const size_t n = reference_sequence(s, at, c);
    if (n == 0) {
      // The format writes two backslashes, which a JSON parser reads as one: the byte FF becomes
      // the four characters \xff in the parsed string. JSON itself has no escape for a byte.
      std::snprintf(e, sizeof e, "\\\\x%02x",
                    static_cast<unsigned char>(s[at]));
      out += e;
      ++at;
      continue;
    }
    const std::string raw = s.substr(at, n);
    at += n;
    // A backslash becomes four, which parse back to two. Without that, the text \xff and the
    // single byte FF would be the same string once parsed.
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (!is_control(c))
      out += raw;
    else if (c <= 0xFFFF) {
      std::snprintf(e, sizeof e, "\\u%04x", c);
      out += e;
    } else {
      std::snprintf(e, sizeof e, "\\u%04x\\u%04x",
                    0xD800 + ((c - 0x10000) >> 10),
                    0xDC00 + ((c - 0x10000) & 0x3FF));
      out += e;
    }
  }
  return out + "\"";
}

// UTF-8 of a code point, without judging it.
std::string encoded(uint32_t c) {
  // Surrogates are encoded like any other code point, and the tests rely on it to make ill-formed
  // input: 0xD800 gives ED A0 80, which a reader of UTF-8 must refuse. The argument must not pass
  // 0x10FFFF.
  if (c < 0x80)
    return bytes({c});
  if (c < 0x800)
    return bytes({0xC0 | (c >> 6), 0x80 | (c & 0x3F)});
  if (c < 0x10000)
    return bytes({0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F),
                  0x80 | (c & 0x3F)});
  return bytes({0xF0 | (c >> 18), 0x80 | ((c >> 12) & 0x3F),
                0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)});
}

// Random strings of pieces that meet every rule: plain and hidden code
// points of each length, quotes and backslashes, stray and cut-short
// bytes, overlong forms and surrogates.
std::vector<std::string> generated_texts() {
  // The generator's raw output is reduced with % rather than by a library distribution. The
  // standard fixes the numbers mt19937 gives for a seed, but not those of the distributions, so a
  // failure can be repeated with another standard library.
  std::mt19937 rng(28);
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const uint32_t points[] = {
      '"',    '\\',   '\n',    '\t',    '\r',    0x1B,    0x00,    0x01,
      0x7F,   0x80,   0x9B,    0x9F,    0xA0,    0xAD,    0xE9,    '/',
      '%',    '$',    ' ',     'a',     0x3B1,   0x61C,   0x200E,  0x202E,
      0x2066, 0x2069, 0x2028,  0xFEFF,  0x4E2D,  0xFFFD,  0x1F600, 0x110BD,
      0xE0001, 0xE007F, 0x10FFFF};
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const unsigned pieces = 1 + pick(8);
    const unsigned kinds = sizeof points / sizeof *points;
    for (unsigned p = 0; p < pieces; ++p) {
      const unsigned r = pick(10);
      if (r < 5) {
        s += encoded(points[pick(kinds)]);
      } else if (r < 7) {
        // Any byte at all, so it may be a stray one or may complete or break the piece beside it.
        s += static_cast<char>(pick(256));
      } else if (r == 7) { // cut short
        const std::string e = encoded(points[pick(kinds)]);
        // A one-byte character is kept whole, since cutting it would add nothing to the string.
        s += e.substr(0, e.size() > 1 ? e.size() - 1 : 1);
      } else if (r == 8) { // overlong, or a surrogate
        // The surrogates are D800 plus 0 to 0x7FF. The overlong forms are C0 or C1 with a proper
        // continuation, so that it is the lead that has to be refused.
        s += pick(2) ? encoded(0xD800 + pick(0x800))
                     : bytes({0xC0 + pick(2), 0x80 + pick(64)});
      } else {
        // The whole range of code points, unassigned ones and surrogates included.
        s += encoded(pick(0x110000));
      }
    }
    texts.push_back(s);
  }
  return texts;
}

TEST(TerminalText, EscapesMatchTheReferenceOnEveryByteAndGeneratedText) {
  for (unsigned a = 0; a < 256; ++a) {
    EXPECT_EQ(printable(bytes({a})), reference_printable(bytes({a}))) << a;
    EXPECT_EQ(json_string(bytes({a})), reference_json(bytes({a}))) << a;
  }
  // Every code point below U+3000, where most of the hidden ones listed above lie, then every
  // 97th. The stride is odd, so the low bits keep changing from step to step. Surrogates met on
  // the way are ill-formed bytes and go through the byte escapes.
  for (uint32_t c = 0; c < 0x110000; c += (c < 0x3000 ? 1 : 97)) {
    const std::string s = encoded(c);
    ASSERT_EQ(printable(s), reference_printable(s)) << std::hex << c;
    ASSERT_EQ(json_string(s), reference_json(s)) << std::hex << c;
  }
  for (const std::string &s : generated_texts()) {
    ASSERT_EQ(printable(s), reference_printable(s)) << hex(s);
    ASSERT_EQ(json_string(s), reference_json(s)) << hex(s);
  }
}

// The expected texts are written out by hand, independent of the references above. Some literals
// are split in two because a \x escape takes every hex digit after it: "\x9b1m" in one piece would
// read the 1 as part of the number.
TEST(TerminalText, NamedEscapes) {
  EXPECT_EQ(printable("plain text, é and 中"), "plain text, é and 中");
  EXPECT_EQ(printable("a\nb\tc\rd\x1b[2J\x7f\\"),
            "a\\nb\\tc\\rd\\e[2J\\x7f\\\\");
  EXPECT_EQ(printable("\xc2\x9b" "1m"), "\\xc2\\x9b1m");
  EXPECT_EQ(printable("\xe2\x80\xae" "txt.exe"), "\\u202etxt.exe");
  EXPECT_EQ(printable("\xe2\x81\xa6x\xe2\x81\xa9"), "\\u2066x\\u2069");
  EXPECT_EQ(printable("\xf3\xa0\x80\x81"), "\\U000e0001");
  EXPECT_EQ(printable("\xc0\xaf\xed\xa0\x80"),
            "\\xc0\\xaf\\xed\\xa0\\x80");
  // The length is given because a string made from the bare literal would end at the zero byte.
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");

  EXPECT_EQ(json_string("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(json_string("a\\b"), "\"a\\\\\\\\b\"");
  EXPECT_EQ(json_string("\xff"), "\"\\\\xff\"");
  EXPECT_EQ(json_string("\x1b\x7f\xc2\x85"), "\"\\u001b\\u007f\\u0085\"");
  EXPECT_EQ(json_string("\xe2\x80\xae"), "\"\\u202e\"");
  EXPECT_EQ(json_string("\xf3\xa0\x80\x81"), "\"\\udb40\\udc01\"");
  EXPECT_EQ(json_string(""), "\"\"");
  // Keys are given as plain text and escaped by json_object(), while values are put in as they are
  // and must already be JSON. That is why the second value goes through json_string() first.
  EXPECT_EQ(json_object({{"a", "1"}, {"b\"", json_string("x")}}),
            "{\"a\":1,\"b\\\"\":\"x\"}");
  EXPECT_EQ(json_object({}), "{}");
  EXPECT_EQ(json_array({"1", "2", "3"}), "[1,2,3]");
  EXPECT_EQ(json_array({}), "[]");
  EXPECT_EQ(json_strings({"a", "\""}), "[\"a\",\"\\\"\"]");
  EXPECT_EQ(json_bool(true), "true");
  EXPECT_EQ(json_bool(false), "false");
  // The largest 64-bit unsigned value, 2^64 - 1, which would come out changed if the number passed
  // through a signed type or a double.
  EXPECT_EQ(json_number(18446744073709551615u), "18446744073709551615");
}

// What reaches standard error and standard output, caught in a file.
class Caught {
public:
  // Works on the descriptor below the stream, so whatever writes to that descriptor is caught,
  // through this FILE or not. The flush comes first: text still buffered from before would
  // otherwise land in the file and be taken for the tested output.
  explicit Caught(std::FILE *stream) : stream_(stream) {
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    file_ = std::tmpfile();
    dup2(fileno(file_), fileno(stream_));
  }
  // Puts the stream back and returns what was caught. It closes the saved descriptor and the file,
  // so it is to be called once for each object; the stream stays redirected until then.
  std::string text() {
    // Has to come before the dup2() below, or the text still buffered would go to the restored
    // stream and be missing from the file.
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    std::string out;
    // The descriptor that was written to is a duplicate of the file's own and shares its position,
    // which now stands at the end.
    std::rewind(file_);
    // An int, so that a byte FF, which these tests do write, is told apart from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;)
      out += static_cast<char>(c);
    std::fclose(file_);
    return out;
  }

private:
  // Borrowed from the caller; text() restores it but does not close it.
  std::FILE *stream_;
  std::FILE *file_;
  // A duplicate of the stream's first descriptor, the one way back to where it pointed.
  int saved_;
};

// Messages carry the tool's prefix, and warnings a second one, while the lines given to reports()
// go out without either. A newline inside a message is escaped, so text taken from a file name
// cannot start a line that looks like a message of its own.
TEST(TerminalText, MessagesAndListingsAreEscapedWhereTheyGo) {
  {
    Caught err(stderr);
    say("no file '\x1b]0;x\x07'");
    say_warning("mode\n0644");
    const SaidNotices notices;
    notices.note("removed '\xff'");
    notices.warning("\xe2\x80\xae");
    notices.reports({"[ERROR] at \x1b[2J", "[Note] two"});
    EXPECT_EQ(err.text(), "keldra-keys: no file '\\e]0;x\\x07'\n"
                          "keldra-keys: warning: mode\\n0644\n"
                          "keldra-keys: removed '\\xff'\n"
                          "keldra-keys: warning: \\u202e\n"
                          "[ERROR] at \\e[2J\n"
                          "[Note] two\n");
  }
  {
    Caught out(stdout);
    print_line("a\tb");
    EXPECT_EQ(out.text(), "a\\tb\n");
  }
  {
    Caught out(stdout);
    Caught err(stderr);
    // The choice of stream outlasts the call that makes it, so it is set back to stdout here, both
    // to test the way back and for the listings of later tests.
    listings_to(stderr);
    print_line("to error");
    listings_to(stdout);
    print_line("to output");
    EXPECT_EQ(err.text(), "to error\n");
    EXPECT_EQ(out.text(), "to output\n");
  }
}

// How systemd splits one word of an Exec line back: bare up to a blank, or
// quoted up to the closing quote, with %% read as %.
bool systemd_word(const std::string &line, std::string &word) {
  word.clear();
  size_t at = 0;
  const bool quoted = !line.empty() && line[0] == '"';
  if (quoted)
    at = 1;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    // The closing quote must be the last character. Anything after it would mean that the line
    // holds more than the one word.
    if (quoted && c == '"')
      return at + 1 == line.size();
    // Outside quotes these would end the word, open a quoted part, start an escape or separate
    // commands, so exec_word() has to quote any word that has one.
    if (!quoted && (c == ' ' || c == '"' || c == '\'' || c == '\\' ||
                    c == ';'))
      return false;
    // Refused inside quotes as well, since quoting does not stop systemd from expanding $ or
    // reading a backslash escape.
    if (c == '$' || c == '\\' || c == '\n')
      return false;
    // A single % starts a specifier such as %i, which systemd would replace. Only the pair stands
    // for the character, so "/a%%i" in quotes reads back as /a%i.
    if (c == '%') {
      if (at + 1 == line.size() || line[at + 1] != '%')
        return false;
      ++at;
    }
    word += c;
  }
  // At the end of the line a bare word is complete, while a quoted one still lacks its closing
  // quote.
  return !quoted;
}

// A path's written form, from the rule: absolute, text without controls,
// none of \ " ' $, no blank or "/" or "/." at the end, no ".." part, and
// "//" and "/./" made "/".
bool reference_unit_path(const std::string &path, std::string &written) {
  if (path.empty() || path[0] != '/')
    return false;
  for (size_t at = 0; at < path.size();) {
    uint32_t c;
    const size_t n = reference_sequence(path, at, c);
    // The length is tested first because `c` has no value when no sequence was read.
    if (n == 0 || is_control(c))
      return false;
    at += n;
  }
  if (path.find_first_of("\\\"'$") != std::string::npos ||
      path.back() == '/' || path.back() == ' ' ||
      (path.size() >= 2 && path.substr(path.size() - 2) == "/."))
    return false;
  written.clear();
  std::string part;
  // Runs one step past the end, so that the last part is closed by the same code as those followed
  // by a slash. For "/srv//keys/./keys.enc" the parts are srv, an empty one, keys, a dot and
  // keys.enc; dropping the empty one and the dot leaves "/srv/keys/keys.enc".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') {
      part += path[at];
      continue;
    }
    // Refused rather than resolved. A part that merely contains two dots, such as "a..", is an
    // ordinary name and passes.
    if (part == "..")
      return false;
    if (!part.empty() && part != ".")
      written += "/" + part;
    part.clear();
  }
  return !written.empty();
}

TEST(UnitFileText, PathsComeBackFromTheUnitAsTheyWereGiven) {
  // The slash is listed three times so that many paths have several parts, and doubled slashes
  // turn up often. The rest are plain names, characters with a meaning in unit files, controls and
  // bytes that are no UTF-8.
  const char *pieces[] = {"/", "/", "/", "a", "keys", ".", "..", " ", "%",
                          "%i", "$", "\\", "\"", "'", "\n", "\t", "\x7f",
                          "\xc3\xa9", "\xff", "\xe2\x80\xae", "-", "@", ":",
                          "=", ",", "+", "_", "~", "#", ";", "*", "A"};
  std::mt19937 rng(7);
  size_t taken = 0;
  for (int i = 0; i < 20000; ++i) {
    // About one path in eight gets no leading slash, to try the refusal of relative ones, though
    // the first piece may still supply it.
    std::string path = rng() % 8 ? "/" : "";
    const unsigned n = 1 + static_cast<unsigned>(rng() % 7);
    for (unsigned p = 0; p < n; ++p)
      path += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    std::string want, written = "unset", error;
    const bool ok = reference_unit_path(path, want);
    ASSERT_EQ(unit_path(path, "the key file", written, error), ok)
        << hex(path) << ": " << error;
    if (!ok) {
      // The message starts with the caller's label and the path exactly as given, unescaped;
      // escaping is left to whatever prints it.
      EXPECT_EQ(error.rfind("the key file '" + path + "'", 0), 0u) << error;
      continue;
    }
    ++taken;
    ASSERT_EQ(written, want) << hex(path);
    std::string back;
    // The round trip matters more than the spelling: whatever quoting exec_word() picks, the line
    // has to split back into the very path that was written.
    ASSERT_TRUE(systemd_word(exec_word(written), back))
        << exec_word(written);
    ASSERT_EQ(back, written);
    // In a setting, every % is doubled and nothing else changes.
    std::string setting;
    for (char c : written)
      setting += c == '%' ? "%%" : std::string(1, c);
    ASSERT_EQ(setting_value(written), setting);
  }
  // Guards against a test that passes without testing: if nearly all paths were refused, the round
  // trip above would hardly run.
  EXPECT_GT(taken, 2000u) << "too few paths taken to judge";
}

TEST(UnitFileText, NamedPathsAndWords) {
  std::string written, error;
  EXPECT_TRUE(unit_path("/srv//keys/./keys.enc", "x", written, error));
  EXPECT_EQ(written, "/srv/keys/keys.enc");
  for (const char *bad :
       {"", "keys.enc", "./keys.enc", "/srv/keys\n.enc", "/srv/keys/",
        "/srv/keys/.", "/srv/keys.enc ", "/srv/../keys.enc",
        "/srv/$HOME", "/srv/a\\b", "/srv/\"a\"", "/srv/it's", "/", "//",
        "/./.", "/srv/\xff", "/srv/\xe2\x80\xae"})
    EXPECT_FALSE(unit_path(bad, "x", written, error)) << hex(bad);
  // Each refusal says why, and what to give instead.
  struct Refusal {
    std::string path, why;
  };
  for (const Refusal &r : {
           Refusal{"keys.enc", " is not absolute; systemd reads it from no "
                               "working folder, so give the whole path"},
           Refusal{"", " is not absolute; systemd reads it from no working "
                       "folder, so give the whole path"},
           Refusal{"/srv/\xff", " has bytes that are no text, which a unit "
                                "file cannot hold"},
           Refusal{"/srv/$HOME", " has $, which systemd would read otherwise "
                                 "than written in a unit file; give a path "
                                 "without it (a link to the file, say)"},
           Refusal{"/srv/it's", " has ', which systemd would read otherwise "
                                "than written in a unit file; give a path "
                                "without it (a link to the file, say)"},
           Refusal{"/srv/keys/", " ends in / or /., so it names a folder; "
                                 "give the file's path"},
           Refusal{"/srv/keys/.", " ends in / or /., so it names a folder; "
                                  "give the file's path"},
           Refusal{"/srv/keys.enc ", " ends in a blank, which systemd drops; "
                                     "give the file's path"},
           Refusal{"/srv/../keys.enc",
                   " has \"..\", which systemd does not take in a "
                   "credential's path; give the path without it"},
       }) {
    SCOPED_TRACE(hex(r.path));
    // Emptied first, so the message compared below must come from this call and not from the row
    // before.
    error.clear();
    EXPECT_FALSE(unit_path(r.path, "the key file", written, error));
    EXPECT_EQ(error, "the key file '" + r.path + "'" + r.why);
  }
  // The path comes back with its single %; the doubling belongs to exec_word() and
  // setting_value(). Doing it in both steps would write four.
  EXPECT_TRUE(unit_path("/srv/my keys/100%.enc", "x", written, error));
  EXPECT_EQ(exec_word(written), "\"/srv/my keys/100%%.enc\"");
  EXPECT_EQ(exec_word("/usr/bin/keldra-keys"), "/usr/bin/keldra-keys");
  EXPECT_EQ(exec_word("/a/b_c+d-e:f@g=h,i.j"), "/a/b_c+d-e:f@g=h,i.j");
  EXPECT_EQ(exec_word("/a b"), "\"/a b\"");
  EXPECT_EQ(exec_word("/a%i"), "\"/a%%i\"");
  EXPECT_EQ(exec_word("/a\xc3\xa9"), "\"/a\xc3\xa9\"");
  // An empty word needs its quotes, or it would vanish from the line and the words after it would
  // move up.
  EXPECT_EQ(exec_word(""), "\"\"");
  // The input is taken as literal text, so a pair of % already in it is doubled like any other and
  // becomes four.
  EXPECT_EQ(setting_value("/run/%n/%%"), "/run/%%n/%%%%");
  EXPECT_EQ(setting_value("/plain"), "/plain");
}

// The two long rows fix the limit: 247 letters and the 8 of ".service" make 255 characters, the
// longest unit name taken, and one letter more is refused. Without the suffix it is added, but a
// name ending in another unit type, such as .socket, is refused rather than given a second suffix.
TEST(UnitFileText, OnlyAServiceSystemdWouldNameIsTaken) {
  struct Row {
    std::string given, unit; // empty: refused
  };
  for (const Row &r : {
           Row{"srv", "srv.service"},
           Row{"srv.service", "srv.service"},
           Row{"my-srv_2:x.y.service", "my-srv_2:x.y.service"},
           Row{"my-srv_2:x", "my-srv_2:x.service"},
           Row{"srv@1", "srv@1.service"},
           Row{"srv@a.service", "srv@a.service"},
           Row{"a\\x2d", "a\\x2d.service"},
           Row{std::string(247, 'a'), std::string(247, 'a') + ".service"},
           Row{std::string(248, 'a'), ""},
           Row{"srv@.service", ""}, // a template
           Row{"srv@", ""},
           Row{"@srv", ""},
           Row{"a@b@c", ""},
           Row{"srv.socket", ""},
           Row{"srv.", ""},
           Row{".service", ""},
           Row{"", ""},
           Row{"s rv", ""},
           Row{"srv/x", ""},
           Row{"srv\n", ""},
           Row{"sr\xc3\xa9v", ""},
           Row{"srv$", ""},
       }) {
    SCOPED_TRACE(r.given);
    std::string unit = "unset", error;
    const bool ok = service_unit_name(r.given, unit, error);
    EXPECT_EQ(ok, !r.unit.empty()) << error;
    if (ok) {
      EXPECT_EQ(unit, r.unit);
    } else {
      // A refusal must leave the output as it was, so that a caller keeps no half-made name.
      EXPECT_EQ(unit, "unset");
      EXPECT_NE(error.find("'" + r.given + "'"), std::string::npos) << error;
    }
  }
  std::string unit, error;
  // Three kinds of refusal have wording of their own: a template, which has no instance after the
  // @, a unit of another type, and a name that systemd would not accept at all.
  EXPECT_FALSE(service_unit_name("srv@.service", unit, error));
  EXPECT_EQ(error, "'srv@.service' is a template, and each of its instances "
                   "has a credentials folder of its own: give the instance "
                   "(srv@INSTANCE.service)");
  EXPECT_FALSE(service_unit_name("srv.timer", unit, error));
  EXPECT_EQ(error, "'srv.timer' is no service: the credential and the "
                   "pre-start check are a service's (NAME.service)");
  EXPECT_FALSE(service_unit_name("a@b@c", unit, error));
  EXPECT_EQ(error, "'a@b@c' is no unit name systemd takes");
}

} // namespace
} // namespace keldra_keys
