// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The subcommands of keldra-keys. Each returns the tool's exit status and
// writes its messages to stderr.
#ifndef KELDRA_TOOLS_COMMANDS_H
#define KELDRA_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>

#include "tools/file_key_input.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1; // the key file is refused, or a step failed
constexpr int EXIT_USAGE = 2;

// Says on stderr why a command stops, and gives its exit status.
inline int refuse(const std::string &message) {
  say(message);
  return EXIT_REFUSED;
}

// The same for what a command finds wrong with its command line itself: a
// value that names nothing there is (a file, a folder on its path, a
// backup, a key id) or that can only be a slip.
inline int misused(const std::string &message) {
  say(message);
  return EXIT_USAGE;
}
inline int refuse_as(bool usage_error, const std::string &message) {
  return usage_error ? misused(message) : refuse(message);
}

// A key file and how the server would be set to load it.
struct KeyFileOptions {
  std::string filename;
  FileKeySource filekey;
  std::string algorithm = "aes_cbc";
  std::string plugin; // keldra.so; empty for the installed one
};

struct ReportOptions {
  KeyFileOptions file;
  bool json = false;      // one JSON object on standard output
  bool strict = false;    // warnings make the exit status 1
  bool no_legend = false; // list: no heading line
  std::string server_user; // the user the server runs as, for advice
  int max_age_days = -1;   // check: warn of keys older; -1 for none
  std::string metrics;     // check: a Prometheus textfile to write, or empty
};
int run_check(const ReportOptions &options);
int run_list(const ReportOptions &options);
// For check --json and list --json given a command line that is wrong: the
// one object, with `error` as its reason, for the key file `filename` (or
// none); the exit status of a usage error.
int report_usage_error(const std::string &filename, const std::string &error);

struct GenerateOptions {
  std::string ids;
  unsigned int bits = 256;
  std::string label; // what the keys are for, in their comment lines
  std::string out;    // "-" for standard output; empty: the same
  bool force = false;
  bool to_terminal = false; // standard output may be a terminal
  std::string owner;
  std::string plugin;
};
int run_generate(const GenerateOptions &options);

struct FileKeyOutOptions {
  std::string out; // as GenerateOptions::out
  std::string credential_out; // a systemd encrypted credential instead
  std::string credential_name = "keldra.filekey";
  bool to_terminal = false; // as GenerateOptions::to_terminal
  std::string owner;
};
int run_generate_filekey(const FileKeyOutOptions &options);

struct CryptOptions {
  std::string in, out;
  FileKeySource filekey;
  bool force = false;
  bool to_terminal = false; // decrypt: as GenerateOptions::to_terminal
  std::string owner;
  std::string plugin;
};
int run_encrypt(const CryptOptions &options);
int run_decrypt(const CryptOptions &options);

struct AddOptions {
  KeyFileOptions file;
  uint32_t id = 0; // 0: the next id after the largest
  unsigned int bits = 256;
  std::string label;
};
int run_add(const AddOptions &options);

struct RekeyOptions {
  KeyFileOptions file;
  FileKeySource new_filekey;
  bool to_plain = false;
  bool yes = false;
  std::string owner; // of a new file-key file
};
int run_rekey(const RekeyOptions &options);

struct RemoveOptions {
  KeyFileOptions file;
  uint32_t id = 0;
  bool yes = false;
};
int run_remove(const RemoveOptions &options);

struct EditOptions {
  KeyFileOptions file;
  bool yes = false;
};
int run_edit(const EditOptions &options);

struct RestoreOptions {
  KeyFileOptions file;
  unsigned long backup = 0;      // the N of NAME.~N~; 0 for the newest
  FileKeySource backup_filekey;  // for a backup from before a rekey
  bool yes = false;
  std::string owner; // of the restored file; whose backups, the file gone
};
int run_restore(const RestoreOptions &options);

struct DiffOptions {
  std::string old_file, new_file;
  FileKeySource filekey, new_filekey;
  bool json = false;
  std::string plugin;
};
int run_diff(const DiffOptions &options);
// The same for diff --json.
int report_diff_usage_error(const std::string &error);

struct UnitOptions {
  std::string unit;       // the server's service
  std::string filename;   // its key file
  std::string credential; // the file key's encrypted credential
  std::string credential_name = "keldra.filekey";
  std::string algorithm = "aes_cbc";
  std::string plugin;     // for the checks; empty for the installed one
  std::string out;        // the folder of UNIT.d/; empty: standard output
  bool force = false;
};
int run_systemd_unit(const UnitOptions &options);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_H
