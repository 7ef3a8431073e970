// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The server's own answer: a key file loaded by the real keldra.so in
// minihost, with the reports the host's log would show.
//
// The plugin is given the file the tool opened itself, by its descriptor
// (/proc/self/fd/N), never the path again: what it loads is what the tool
// read, and no name can be swapped between the two. Its reports name the
// file as the person did.
#ifndef KELDRA_TOOLS_KEYTEXT_PLUGIN_VERDICT_H
#define KELDRA_TOOLS_KEYTEXT_PLUGIN_VERDICT_H

#include <string>
#include <string_view>
#include <vector>

#include "core/key_store.h"
#include "minihost/served_keys.h"

namespace keldra_keys {

// The server's encryption_algorithm where none is given.
constexpr char DEFAULT_ALGORITHM[] = "aes_cbc";

struct LoadSettings {
  std::string plugin;   // path of keldra.so; empty for the installed one
  std::string filename; // as the server's filename setting
  std::string shown;    // the file's name in reports, for `filename`
  std::string_view filekey; // as the server's filekey setting; may be secret
  std::string algorithm = DEFAULT_ALGORITHM;
};

struct LoadOutcome {
  std::string plugin_path; // the keldra.so that answered
  bool plugin_opened = false;
  bool accepted = false;
  std::string failure;                   // why the plugin gave no verdict
  std::vector<std::string> log_lines;    // as the host's log shows them
  std::vector<minihost::ServedKey> keys; // those of the ids asked it serves
};

// This very program's path, as the kernel has it; empty if unknown.
std::string own_program_path();

// The keldra.so installed with this tool: <its folder>/../<plugin folder>.
// Nothing else is looked for; --plugin names another.
std::string installed_plugin_path();

// Loads the key file as a server would and, when the plugin accepts it,
// asks it about each of `ids` (the host's interface cannot list keys). A
// plugin that cannot be used leaves its reason in the outcome's `failure`.
LoadOutcome load_through_plugin(const LoadSettings &settings,
                                const std::vector<uint32_t> &ids);

// Whether the plugin accepts the file and serves every key of `expected`
// with the same bytes; where not, why ("the server would refuse it"). The
// reports are the outcome's.
struct ServedCheck {
  LoadOutcome outcome;
  bool served = false;
  std::string why;
};
ServedCheck check_serves_exactly(const LoadSettings &settings,
                                 const keldra::KeyStore &expected);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_KEYTEXT_PLUGIN_VERDICT_H
