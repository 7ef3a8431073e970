// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Initialisation and deinitialisation, called by the host through the plugin
// descriptor on its own thread, never while an operation of the encryption
// interface record runs.
#ifndef KELDRA_PLUGIN_LIFECYCLE_H
#define KELDRA_PLUGIN_LIFECYCLE_H

namespace keldra {

// Loads the key file named by the settings into the key store: 0 when it
// loaded, 1 when it failed, the cause already reported to the host. Keys
// stored before a failure stay; nothing is emptied before loading.
int keldra_plugin_init(void *plugin) noexcept;

// Empties the key store. Always 0.
int keldra_plugin_deinit(void *plugin) noexcept;

} // namespace keldra

#endif // KELDRA_PLUGIN_LIFECYCLE_H
