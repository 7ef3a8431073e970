// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The records through which the host finds and describes the plugin.
#include <cstddef>

#include "host/plugin_interface.h"
#include "plugin/contexts.h"
#include "plugin/export.h"
#include "plugin/key_queries.h"
#include "plugin/lifecycle.h"
#include "plugin/settings.h"

// Publishes the plugin as plain data under C names: two numbers, a record of seven encryption
// functions, and a descriptor array that the host starts from. The first descriptor leads to the
// function record through its info pointer, to init and deinit, and to the settings table. The
// records are filled by position, so the assertions stop the build when a field moves or changes
// size.
static_assert(sizeof(void *) == 8, "the records are laid out for 64 bits");

// The exported size is the macro, not sizeof. This check keeps it equal to the real distance
// between the elements of the descriptor array.
static_assert(sizeof(PluginDescriptor) == PLUGIN_DESCRIPTOR_SIZE, "");
static_assert(offsetof(PluginDescriptor, type) == 0, "");
static_assert(offsetof(PluginDescriptor, info) == 8, "");
static_assert(offsetof(PluginDescriptor, name) == 16, "");
static_assert(offsetof(PluginDescriptor, author) == 24, "");
static_assert(offsetof(PluginDescriptor, description) == 32, "");
static_assert(offsetof(PluginDescriptor, license) == 40, "");
static_assert(offsetof(PluginDescriptor, init) == 48, "");
static_assert(offsetof(PluginDescriptor, deinit) == 56, "");
static_assert(offsetof(PluginDescriptor, version) == 64, "");
static_assert(offsetof(PluginDescriptor, status_variables) == 72, "");
static_assert(offsetof(PluginDescriptor, settings) == 80, "");
static_assert(offsetof(PluginDescriptor, version_text) == 88, "");
static_assert(offsetof(PluginDescriptor, maturity) == 96, "");

// Eight slots of 8 bytes: the version with its padding, then seven function pointers.
static_assert(sizeof(EncryptionInterface) == 64, "");
static_assert(offsetof(EncryptionInterface, get_latest_key_version) == 8, "");
static_assert(offsetof(EncryptionInterface, get_key) == 16, "");
static_assert(offsetof(EncryptionInterface, crypt_ctx_size) == 24, "");
static_assert(offsetof(EncryptionInterface, crypt_ctx_init) == 32, "");
static_assert(offsetof(EncryptionInterface, crypt_ctx_update) == 40, "");
static_assert(offsetof(EncryptionInterface, crypt_ctx_finish) == 48, "");
static_assert(offsetof(EncryptionInterface, encrypted_length) == 56, "");

namespace {
constexpr int LICENSE_CODE = 1;
// The descriptor also carries the version as the text "1.0". Nothing ties the two together, so
// change both.
constexpr unsigned int PLUGIN_VERSION = 0x0100;
constexpr unsigned int MATURITY_CODE = 5;
} // namespace

extern "C" {

// Not const: a const variable at namespace scope has internal linkage even inside extern "C", and
// the symbol would not be exported.
KELDRA_EXPORT int _brannic_sizeof_struct_st_plugin_ = PLUGIN_DESCRIPTOR_SIZE;
KELDRA_EXPORT int _brannic_plugin_interface_version_ = PLUGIN_INTERFACE_VERSION;

KELDRA_EXPORT EncryptionInterface keldra_plugin = {
    ENCRYPTION_INTERFACE_VERSION, keldra::get_latest_version,
    keldra::get_key_from_key_file, keldra::ctx_size,
    keldra::ctx_init,              keldra::ctx_update,
    keldra::ctx_finish,            keldra::get_length,
};

// One descriptor, then the all-zero descriptor that ends the array.
KELDRA_EXPORT PluginDescriptor _brannic_plugin_declarations_[2] = {
    {
        PLUGIN_TYPE_ENCRYPTION,
        &keldra_plugin,
        "keldra",
        "Keldra developers",
        "File-based key management plugin",
        LICENSE_CODE,
        keldra::keldra_plugin_init,
        keldra::keldra_plugin_deinit,
        PLUGIN_VERSION,
        nullptr,
        keldra::settings_table,
        "1.0",
        MATURITY_CODE,
    },
    {},
};

} // extern "C"
