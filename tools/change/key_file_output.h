// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Writing a key file that keldra-keys made (generate, encrypt, decrypt):
// only when keldra.so loads it and serves every key it was meant to, at
// most 1 MiB; to a file as one transaction (file_transaction.h) that keeps
// what it replaces as a backup and records the change, or to standard
// output, checked from memory alone.
#ifndef KELDRA_TOOLS_CHANGE_KEY_FILE_OUTPUT_H
#define KELDRA_TOOLS_CHANGE_KEY_FILE_OUTPUT_H

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "tools/change/change_context.h"
#include "tools/filekey/file_key_sources.h"
#include "tools/text/notices.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

struct Output {
  std::string path;   // "-" for standard output
  bool force = false; // may replace a file at the path
  std::string owner;  // USER[:GROUP] for the new file, or empty
  std::string plugin; // keldra.so for the check; empty for the installed one
};

// A key file's bytes (its text, or a container of it under `key`) written to
// the output when the plugin serves every key of `expected` from them; else
// nothing is written.
Outcome write_key_file(const Output &output, std::string_view bytes,
                       const FileKey &key, const keldra::KeyStore &expected,
                       ChangeContext &context, const Notices &notices);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_KEY_FILE_OUTPUT_H
