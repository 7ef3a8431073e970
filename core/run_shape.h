// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How near a store's ids come to a run: ids from the first on, the same
// power of two apart (1 apart, mostly). The store lays its entries out as a
// run where the ids allow, and the index then needs nothing of its own.
#ifndef KELDRA_CORE_RUN_SHAPE_H
#define KELDRA_CORE_RUN_SHAPE_H

#include <cstddef>
#include <cstdint>

#include "core/key_entry.h"

namespace keldra {

struct RunShape {
  size_t ids = 0;             // entries of an id other than 0
  uint32_t first = 0, last = 0;
  unsigned int step_shift = 0; // log2 of the largest power of two that
                               // divides every distance from the first id
  uint64_t places = 0;         // from the first to the last, in steps
  bool in_place = false;       // each entry at its id's place, 0 first
  bool ascending = false;      // no id 0, and each id above the one before
};

// Of `count` entries in ascending id order; entries of id 0 may stand
// anywhere among them.
RunShape run_shape(const keyentry *entries, size_t count);

} // namespace keldra

#endif // KELDRA_CORE_RUN_SHAPE_H
