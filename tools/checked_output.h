// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Writing what keldra-keys makes: a key file only when keldra.so loads it
// and serves every key it was meant to, at most 1 MiB, as one transaction
// (file_change.h) that keeps what it replaces as a backup and records the
// change; a file key whole, and never over another.
#ifndef KELDRA_TOOLS_CHECKED_OUTPUT_H
#define KELDRA_TOOLS_CHECKED_OUTPUT_H

#include <string>
#include <string_view>

#include "core/key_store.h"
#include "tools/file_key_input.h"

namespace keldra_keys {

struct Output {
  std::string path;   // "-" for standard output
  bool force = false; // may replace a file at the path
  std::string owner;  // USER[:GROUP] for the new file, or empty
  std::string plugin; // keldra.so for the check; empty for the installed one
};

// A key file's bytes (its text, or a container of it under `key`) written to
// the output when the plugin serves every key of `expected` from them. The
// tool's exit status; every refusal said on stderr, and nothing written.
int write_key_file(const Output &output, std::string_view bytes,
                   const FileKey &key, const keldra::KeyStore &expected);

// A new file key at the output: never over an existing file. A file-key
// file is read by the server; a sealed credential (`server_reads` false) by
// systemd.
int write_file_key(const Output &output, std::string_view bytes,
                   bool server_reads = true);

// Whether the bytes fit what the server reads; else false with `why`.
bool fits_the_server(std::string_view bytes, std::string &why);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHECKED_OUTPUT_H
