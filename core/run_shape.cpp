// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/run_shape.h"

namespace keldra {

// A first pass gathers the ids' ends, order and distances, which give the step and places; a
// second tests each entry's position.
RunShape run_shape(const keyentry *entries, size_t count) {
  RunShape shape;
  uint32_t distances = 0;
  bool ascending = true;
  for (size_t e = 0; e < count; ++e) {
    const uint32_t id = entries[e].id;
    if (id == 0) {
      ascending = false;
      continue;
    }
    if (shape.ids++ == 0)
      shape.first = id;
    else
      ascending = ascending && id > shape.last;
    shape.last = id;
    distances |= id - shape.first;
  }
  shape.ascending = ascending;
  if (shape.ids == 0)
    return shape;
  // Ids 8, 12, 20 have distances 4 and 12, ORed to 12: shift 2. A lone id leaves 0, where
  // __builtin_ctz is undefined.
  shape.step_shift =
      distances == 0 ? 0 : static_cast<unsigned int>(__builtin_ctz(distances));
  shape.places = (uint64_t{shape.last - shape.first} >> shape.step_shift) + 1;
  shape.in_place = shape.places == count;
  // Id 0 fits any place, so 8, 12, 0, 20 pass: 20 belongs at 12 >> 2 = 3.
  for (size_t e = 0; shape.in_place && e < count; ++e)
    shape.in_place = entries[e].id == 0 ||
                     (entries[e].id - shape.first) >> shape.step_shift == e;
  return shape;
}

} // namespace keldra
