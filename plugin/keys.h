// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// `keys`: the process-wide key store that init fills, the host's key queries
// read and deinit empties.
#ifndef KELDRA_PLUGIN_KEYS_H
#define KELDRA_PLUGIN_KEYS_H

#include "core/key_store.h"

namespace keldra {

extern KeyStore keys;

} // namespace keldra

#endif // KELDRA_PLUGIN_KEYS_H
