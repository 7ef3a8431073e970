// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A key file as a command names it, and how the server would be set to load
// it: its path, its file key, the algorithm and the plugin.
#ifndef KELDRA_TOOLS_KEYTEXT_KEY_FILE_OPTIONS_H
#define KELDRA_TOOLS_KEYTEXT_KEY_FILE_OPTIONS_H

#include <string>

#include "tools/filekey/file_key_sources.h"
#include "tools/keytext/plugin_verdict.h"

namespace keldra_keys {

struct KeyFileOptions {
  std::string filename;
  FileKeySource filekey;
  std::string algorithm = DEFAULT_ALGORITHM;
  std::string plugin; // keldra.so; empty for the installed one
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEYTEXT_KEY_FILE_OPTIONS_H
