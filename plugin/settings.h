// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The plugin's three settings. The host writes the variables through the
// setting records (registration.cpp) before init; the texts are the host's
// and are never changed or freed here.
#ifndef KELDRA_PLUGIN_SETTINGS_H
#define KELDRA_PLUGIN_SETTINGS_H

namespace keldra {

// Path of the key file. Read once, at init.
extern const char *filename;
// The file key itself, or "FILE:" and the path of a file that holds it. Read
// once, at init.
extern const char *filekey;
// Index into the names "aes_cbc" (0, the default) and "aes_ctr" (1). Read at
// every context call that needs a mode code; any value but 0 is "aes_ctr".
extern unsigned long encryption_algorithm;

// The settings table of the plugin descriptor: the records of filename,
// filekey and encryption_algorithm, then null.
extern void *settings_table[4];

} // namespace keldra

#endif // KELDRA_PLUGIN_SETTINGS_H
