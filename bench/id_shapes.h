// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The shapes of key ids the lookups are measured on, and the orders they are
// asked in. Every shape holds the system key, id 1, which the plugin needs.
#ifndef KELDRA_BENCH_ID_SHAPES_H
#define KELDRA_BENCH_ID_SHAPES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Shape { dense, dense_five_gaps, random, strided, clustered };
enum class Order { ascending, random, misses };

constexpr Shape SHAPES[] = {Shape::dense, Shape::dense_five_gaps,
                            Shape::random, Shape::strided, Shape::clustered};

std::string name_of(Shape shape);
std::string name_of(Order order);

// Up to `count` ids of the shape, ascending, each once:
//   dense            1 to count
//   dense_five_gaps  1 to count + 5, five ids spread through them left out
//   random           at random over the whole range
//   strided          1, 65537, 131073, ... (65536 apart)
//   clustered        runs of 16 ids without a gap, each run at random
std::vector<uint32_t> ids_of(Shape shape, size_t count);

// As many ids of the shape as 32-byte keys of a key file of at most 1 MiB.
std::vector<uint32_t> ids_filling_a_key_file(Shape shape);

// What is asked, as many ids as the shape has: every id ascending, every id
// in a random order, or ids that are not there in a random order (from the
// shape's range, and past its end where the range holds none).
std::vector<uint32_t> asked(const std::vector<uint32_t> &ids, Order order);

} // namespace bench

#endif // KELDRA_BENCH_ID_SHAPES_H
