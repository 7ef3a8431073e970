// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "core/key_index.h"

#include <cstdlib>
#include <cstring>

namespace keldra {

bool KeyIndex::build(const keyentry *entries, size_t count) {
  reset();
  // Entries of id 0, absent by definition, can only lead: the ids ascend.
  size_t first = 0;
  while (first < count && entries[first].id == 0)
    ++first;
  if (first == count)
    return true;
  const uint64_t span = uint64_t{entries[count - 1].id} -
                        entries[first].id + 1;
  const size_t indexed = count - first;
  entries_ = entries;
  first_ = entries[first].id;
  if (span == indexed && first == 0) {
    form_ = Form::run;
    count_ = count;
    return true;
  }
  if (span <= 2 * uint64_t{indexed})
    return build_array(entries, count, static_cast<size_t>(span));
  if (!table_.build(entries, count)) {
    reset();
    return false;
  }
  form_ = Form::table;
  count_ = count;
  return true;
}

bool KeyIndex::build_array(const keyentry *entries, size_t count,
                           size_t span) {
  positions_ = static_cast<uint32_t *>(malloc(span * sizeof(uint32_t)));
  if (positions_ == nullptr) {
    reset();
    return false;
  }
  // Every byte 0xFF: every place a hole until an entry fills it.
  memset(positions_, 0xFF, span * sizeof(uint32_t));
  for (size_t e = 0; e < count; ++e)
    if (entries[e].id != 0)
      positions_[entries[e].id - first_] = static_cast<uint32_t>(e);
  form_ = Form::array;
  span_ = static_cast<uint32_t>(span);
  count_ = count;
  return true;
}

size_t KeyIndex::probes_for(uint32_t id) const {
  switch (form_) {
  case Form::run:
  case Form::array:
    return 1;
  case Form::table:
    return table_.probes_for(id);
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
  count_ = 0;
  first_ = 0;
  span_ = 0;
}

} // namespace keldra
