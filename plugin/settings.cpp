// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The setting variables and the records through which the host writes them.
// The records are writable data because a host may keep its own marks in
// them; the plugin never changes them.
#include "plugin/settings.h"

#include <cstddef>
#include <cstdint>

#include "host/plugin_interface.h"

namespace keldra {

const char *filename = nullptr;
const char *filekey = nullptr;
unsigned long encryption_algorithm = 0;

namespace {

constexpr int TEXT_SETTING_FLAGS = SETTING_READ_ONLY | SETTING_TYPE_TEXT;
constexpr int ENUM_SETTING_FLAGS = SETTING_READ_ONLY | SETTING_TYPE_ENUM;

// The host expects the two text setting records 64 bytes apart, with zero
// bytes behind each record's last field.
struct SpacedTextSetting {
  TextSetting record;
  uint64_t zero_tail;
};

static_assert(sizeof(TextSetting) == 56, "text setting record: 7 fields");
static_assert(offsetof(TextSetting, flags) == 0, "");
static_assert(offsetof(TextSetting, name) == 8, "");
static_assert(offsetof(TextSetting, comment) == 16, "");
static_assert(offsetof(TextSetting, check) == 24, "");
static_assert(offsetof(TextSetting, update) == 32, "");
static_assert(offsetof(TextSetting, variable) == 40, "");
static_assert(offsetof(TextSetting, default_value) == 48, "");
static_assert(sizeof(SpacedTextSetting) == 64, "text records stand 64 apart");
static_assert(sizeof(EnumSetting) == 64, "");
static_assert(offsetof(EnumSetting, variable) == 40, "");
static_assert(offsetof(EnumSetting, default_value) == 48, "");
static_assert(offsetof(EnumSetting, names) == 56, "");
static_assert(sizeof(EnumNames) == 32, "");
static_assert(offsetof(EnumNames, table_name) == 8, "");
static_assert(offsetof(EnumNames, names) == 16, "");
static_assert(offsetof(EnumNames, name_lengths) == 24, "");
static_assert(sizeof(unsigned long) == 8, "the enumeration value is 64-bit");

SpacedTextSetting text_settings[2] = {
    {{TEXT_SETTING_FLAGS, "filename", "Path and name of the key file.",
      nullptr, nullptr, &filename, ""},
     0},
    {{TEXT_SETTING_FLAGS, "filekey", "Key to encrypt / decrypt the keyfile.",
      nullptr, nullptr, &filekey, ""},
     0},
};

const char *algorithm_names[] = {"aes_cbc", "aes_ctr", nullptr};

EnumNames algorithm_name_table = {2, "", algorithm_names, nullptr};

EnumSetting algorithm_setting = {
    ENUM_SETTING_FLAGS,
    "encryption_algorithm",
    "Encryption algorithm to use, aes_ctr is the recommended one.",
    nullptr,
    nullptr,
    &encryption_algorithm,
    0,
    &algorithm_name_table};

} // namespace

void *settings_table[4] = {&text_settings[0].record, &text_settings[1].record,
                           &algorithm_setting, nullptr};

} // namespace keldra
