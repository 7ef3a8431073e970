// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/id_shapes.h"

#include <algorithm>
#include <random>
#include <unordered_set>

namespace bench {

std::string name_of(Shape shape) {
  switch (shape) {
  case Shape::dense:
    return "dense";
  case Shape::dense_five_gaps:
    return "dense_five_gaps";
  case Shape::random:
    return "random";
  case Shape::strided:
    return "strided";
  case Shape::clustered:
    return "clustered";
  }
  return "?";
}

// These strings differ from the enumerators: Order::random gives "at_random", while Shape::random
// gives "random".
std::string name_of(Order order) {
  switch (order) {
  case Order::ascending:
    return "in_order";
  case Order::random:
    return "at_random";
  case Order::misses:
    return "misses";
  }
  return "?";
}

std::vector<uint32_t> ids_of(Shape shape, size_t count) {
  // The seed depends on the shape alone, so a repeated call returns the same ids.
  std::mt19937 random(static_cast<uint32_t>(shape) * 7919u + 17u);
  std::vector<uint32_t> ids;
  switch (shape) {
  case Shape::dense:
    for (uint32_t id = 1; id <= count; ++id)
      ids.push_back(id);
    break;
  case Shape::dense_five_gaps: {
    const uint32_t last = static_cast<uint32_t>(count) + 5;
    // Leaves out the first five multiples of last / 6. For a count of 100, last is 105 and the
    // step 17: 17, 34, 51, 68 and 85 go, while 102 stays because its quotient is 6. Id 1 is tested
    // first, since with a step of 1 it would be dropped too.
    for (uint32_t id = 1; id <= last; ++id)
      if (id == 1 || id % (last / 6) != 0 || id / (last / 6) > 5)
        ids.push_back(id);
    break;
  }
  case Shape::random: {
    std::unordered_set<uint32_t> seen = {1};
    ids.push_back(1);
    while (ids.size() < count) {
      const uint32_t id = static_cast<uint32_t>(random());
      // Id 0 is skipped because the lookups treat it as no key; a repeated draw is not inserted
      // and the loop draws again.
      if (id != 0 && seen.insert(id).second)
        ids.push_back(id);
    }
    break;
  }
  case Shape::strided:
    // The 64-bit counter can pass the 32-bit limit and end the loop. The range holds 65536 such
    // ids, so a larger count returns fewer than asked.
    for (uint64_t id = 1; ids.size() < count && id <= 0xFFFFFFFFu; id += 65536)
      ids.push_back(static_cast<uint32_t>(id));
    break;
  case Shape::clustered: {
    std::unordered_set<uint32_t> seen = {1};
    ids.push_back(1);
    while (ids.size() < count) {
      // Rounds down to a multiple of 16: a draw of 100 gives the run 96 to 111. The last run is
      // cut short once count is reached.
      const uint32_t start = static_cast<uint32_t>(random()) & ~15u;
      for (uint32_t id = start; id < start + 16 && ids.size() < count; ++id)
        if (id != 0 && seen.insert(id).second)
          ids.push_back(id);
    }
    break;
  }
  }
  // asked() and fill_yardsticks() take front() and back() as the lowest and highest id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> ids_filling_a_key_file(Shape shape) {
  // Each line: the id, ";", 64 hex digits and a newline.
  auto text_of = [](const std::vector<uint32_t> &ids) {
    size_t text = 0;
    for (uint32_t id : ids)
      text += std::to_string(id).size() + 66;
    return text;
  };
  // Bisects with fits as a count that fits and over as one that does not: 65536 lines of at least
  // 67 bytes far exceed 1 MiB. It stops when the two are neighbours; for the dense shape fits ends
  // at 14925.
  size_t fits = 1, over = 1 << 16;
  while (over - fits > 1) {
    const size_t count = (fits + over) / 2;
    (text_of(ids_of(shape, count)) <= (1u << 20) ? fits : over) = count;
  }
  return ids_of(shape, fits);
}

std::vector<uint32_t> asked(const std::vector<uint32_t> &ids, Order order) {
  std::mt19937 random(static_cast<uint32_t>(ids.size()) * 31u +
                      static_cast<uint32_t>(order));
  std::vector<uint32_t> out;
  if (order != Order::misses) {
    out = ids;
    if (order == Order::random)
      std::shuffle(out.begin(), out.end(), random);
    return out;
  }
  const std::unordered_set<uint32_t> present(ids.begin(), ids.end());
  // For misses, ids must be ascending and not empty. The 64-bit type keeps the span and high +
  // ids.size() from wrapping.
  const uint64_t low = ids.front(), high = ids.back();
  // Where the range is full, the ids past its end; else absent ids from it.
  const bool full = high - low + 1 <= ids.size() + 5;
  // Without the wider range a dense shape would have no absent id to find and the loop below would
  // not end. The allowance of 5 counts dense_five_gaps as full too: 100 ids up to 105 draw from 1
  // to 205.
  std::uniform_int_distribution<uint64_t> pick(low, full ? high + ids.size()
                                                         : high);
  while (out.size() < ids.size()) {
    const uint64_t id = pick(random);
    // Draws past the 32-bit range are dropped. Nothing checks out for repeats, so the same miss
    // may be asked more than once.
    if (id != 0 && id <= 0xFFFFFFFFu &&
        present.count(static_cast<uint32_t>(id)) == 0)
      out.push_back(static_cast<uint32_t>(id));
  }
  return out;
}

} // namespace bench
