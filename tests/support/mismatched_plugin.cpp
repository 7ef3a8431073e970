// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A plugin library that declares itself for another host: its descriptor
// size or interface version (chosen when it is built) is not the host's.
#include "host/plugin_interface.h"

extern "C" {
__attribute__((visibility("default"))) int _brannic_sizeof_struct_st_plugin_ =
    MISMATCHED_DESCRIPTOR_SIZE;
__attribute__((visibility("default"))) int _brannic_plugin_interface_version_ =
    MISMATCHED_INTERFACE_VERSION;
__attribute__((visibility("default")))
PluginDescriptor _brannic_plugin_declarations_[1] = {};
}
