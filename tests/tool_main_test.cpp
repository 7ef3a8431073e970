// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The suggestions of the usage errors met directly: the distance between
// two words and the near words it picks, each held against a plain
// reference of its rule on generated words from a fixed seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/main/usage_errors.h"

namespace keldra_keys {
namespace {

// The fewest insertions, deletions, substitutions and swaps of two
// neighbours that make `b` of `a`, no part edited twice: every way of
// ending the two tried, for each pair of their starts, from the ends.
size_t reference_distance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> known(
      a.size() + 1, std::vector<size_t>(b.size() + 1, SIZE_MAX));
  const std::function<size_t(size_t, size_t)> of = [&](size_t i, size_t j) {
    if (i == 0 || j == 0)
      return i + j;
    size_t &best = known[i][j];
    if (best != SIZE_MAX)
      return best;
    best = std::min({of(i - 1, j) + 1, of(i, j - 1) + 1,
                     of(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)});
    if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
      best = std::min(best, of(i - 2, j - 2) + 1);
    return best;
  };
  return of(a.size(), b.size());
}

std::string random_word(std::mt19937 &random, size_t longest,
                        const std::string &letters) {
  std::string word(random() % (longest + 1), ' ');
  for (char &c : word)
    c = letters[random() % letters.size()];
  return word;
}

TEST(Suggestions, TheDistanceIsTheReferencesOnGeneratedWords) {
  std::mt19937 random(20270104);
  for (int i = 0; i < 3000; ++i) {
    const std::string a = random_word(random, 6, "abc-"),
                      b = random_word(random, 6, "abc-");
    ASSERT_EQ(edit_distance(a, b), reference_distance(a, b))
        << "'" << a << "' '" << b << "'";
  }
  // A swap of neighbours is one step, at the start and at the end too; a
  // swap of parts further apart is not.
  EXPECT_EQ(edit_distance("hcekc", "check"), 2u);
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
  EXPECT_EQ(edit_distance("abc", "acb"), 1u);
  EXPECT_EQ(edit_distance("abc", "cba"), 2u);
  EXPECT_EQ(edit_distance("", "check"), 5u);
}

// Within a third of the word's length (at least 2), or, for a word of more
// than three letters, a name it starts; the nearest first, ties in the
// order given.
std::vector<std::string> reference_nearest(
    const std::string &word, const std::vector<std::string> &names) {
  const size_t reach = std::max<size_t>(2, word.size() / 3);
  std::vector<std::string> near;
  for (size_t d = 0; d <= 40; ++d)
    for (const std::string &name : names) {
      const size_t distance = reference_distance(word, name);
      const bool starts = word.size() > 3 && name.rfind(word, 0) == 0;
      if (distance == d && (distance <= reach || starts))
        near.push_back(name);
    }
  return near;
}

TEST(Suggestions, TheNearNamesAreTheReferencesOnGeneratedSlips) {
  const std::vector<std::string> names = {
      "check", "list",   "generate", "generate-filekey", "encrypt",
      "decrypt", "add",  "remove",   "rekey",  "edit", "restore", "diff"};
  std::mt19937 random(4242);
  for (int i = 0; i < 2000; ++i) {
    std::string word = names[random() % names.size()];
    // A few slips: a letter changed, dropped, added or swapped, or the word
    // cut short.
    for (int slips = static_cast<int>(random() % 3); slips > 0; --slips) {
      const size_t at = word.empty() ? 0 : random() % word.size();
      switch (random() % 5) {
      case 0:
        if (!word.empty())
          word[at] = static_cast<char>('a' + random() % 26);
        break;
      case 1:
        if (!word.empty())
          word.erase(at, 1);
        break;
      case 2:
        word.insert(at, 1, static_cast<char>('a' + random() % 26));
        break;
      case 3:
        if (at + 1 < word.size())
          std::swap(word[at], word[at + 1]);
        break;
      default:
        word.resize(at);
      }
    }
    ASSERT_EQ(nearest(word, names), reference_nearest(word, names))
        << "'" << word << "'";
  }
  EXPECT_EQ(nearest("gene", names),
            (std::vector<std::string>{"generate", "generate-filekey"}));
  EXPECT_EQ(nearest("lsit", names),
            (std::vector<std::string>{"list", "edit"}));
  EXPECT_EQ(nearest("gen", names), std::vector<std::string>{});
  EXPECT_EQ(nearest("frobnicate", names), std::vector<std::string>{});
}

} // namespace
} // namespace keldra_keys
