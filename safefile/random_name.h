// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Names that no other run picks: for staged files, private folders and
// records. They need not be secret, only unlikely to meet; where the
// system's random source fails, rand() still gives them.
#ifndef KELDRA_SAFEFILE_RANDOM_NAME_H
#define KELDRA_SAFEFILE_RANDOM_NAME_H

#include <cstddef>
#include <string>

namespace safefile {

constexpr char NAME_LETTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char LOWER_CASE_LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// `length` characters, each drawn from `letters` by one random byte.
std::string random_name(size_t length, const char *letters = NAME_LETTERS);

} // namespace safefile

#endif // KELDRA_SAFEFILE_RANDOM_NAME_H
