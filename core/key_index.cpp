// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_index.h"

#include <cstdlib>
#include <cstring>

namespace keldra {

// Chooses how ids are looked up: by arithmetic alone for a run, through an array of positions, or
// else through the table. Each build starts with reset() and a failed allocation ends with it, so
// no half-built index remains.
bool KeyIndex::build(const keyentry *entries, size_t count) {
  return build(entries, count, run_shape(entries, count));
}

bool KeyIndex::build(const keyentry *entries, size_t count,
                     const RunShape &shape) {
  reset();
  if (shape.ids == 0)
    return true;
  entries_ = entries;
  first_ = shape.first;
  step_shift_ = shape.step_shift;
  if (shape.in_place) {
    form_ = Form::run;
    span_ = static_cast<uint32_t>(count);
    run_span_ = span_;
    return true;
  }
  // Ids 10, 11 and 13 at step 1 span 4 places, within 2 * 3, so they get an array with a hole at
  // place 2.
  if (shape.places <= 2 * uint64_t{shape.ids})
    return build_array(entries, count, static_cast<size_t>(shape.places));
  first_ = 0;
  step_shift_ = 0;
  if (!table_.build(entries, count, shape.ids == count)) {
    reset();
    return false;
  }
  form_ = Form::table;
  return true;
}

bool KeyIndex::build_array(const keyentry *entries, size_t count, size_t span) {
  positions_ = static_cast<uint32_t *>(malloc(span * sizeof(uint32_t)));
  if (positions_ == nullptr) {
    reset();
    return false;
  }
  // Every byte 0xFF: every place a hole until an entry fills it.
  memset(positions_, 0xFF, span * sizeof(uint32_t));
  // place_of() needs first_ and step_shift_, which build() sets before this call. Absent entries
  // still advance e, so positions match the store's array.
  for (size_t e = 0; e < count; ++e)
    if (entries[e].id != 0)
      positions_[place_of(entries[e].id)] = static_cast<uint32_t>(e);
  form_ = Form::array;
  span_ = static_cast<uint32_t>(span);
  return true;
}

size_t KeyIndex::probes_for(uint32_t id) const {
  switch (form_) {
  case Form::run:
  case Form::array:
    return 1;
  case Form::table:
    return table_.places_read(id);
  case Form::empty:
    break;
  }
  return 0;
}

size_t KeyIndex::bytes() const {
  if (form_ == Form::array)
    return size_t{span_} * sizeof(uint32_t);
  if (form_ == Form::table)
    return table_.bytes();
  return 0;
}

void KeyIndex::reset() {
  // Ids and positions only: nothing here to wipe.
  free(positions_);
  positions_ = nullptr;
  table_.reset();
  form_ = Form::empty;
  entries_ = nullptr;
  first_ = 0;
  step_shift_ = 0;
  span_ = 0;
  // At 0, find_in_run() returns null for every id without testing the form.
  run_span_ = 0;
}

} // namespace keldra
