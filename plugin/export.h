// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Marks the few symbols that the host reads from the library. Everything
// else is built hidden and kept local by the version script.
#ifndef KELDRA_PLUGIN_EXPORT_H
#define KELDRA_PLUGIN_EXPORT_H

#define KELDRA_EXPORT __attribute__((visibility("default")))

#endif // KELDRA_PLUGIN_EXPORT_H
