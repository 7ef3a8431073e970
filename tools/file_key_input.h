// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Where keldra-keys takes a file key from, and how it hands the same key to
// keldra.so for a check.
//
// The sources, after the conventions of pass-phrase tools:
//   --filekey FILE:PATH   the plugin's own form: the file-key file at PATH,
//                         a regular file, or a stream named as a descriptor
//                         (/dev/stdin, /dev/fd/N, <(...)), read to its end
//   --filekey TEXT        the plugin's other form, the file key itself: works,
//                         with a warning, as other users can see it
//   --filekey-file PATH   the same as FILE:PATH; "-" is standard input
//   --filekey-fd N        read to its end from inherited descriptor N
//   --filekey-credential PATH
//                         a systemd encrypted credential that holds what a
//                         file-key file holds, opened by systemd-creds
//                         (system_credential.h); "-" is standard input
//   (none)                asked for at the terminal, without echo, when
//                         standard input is one
// A file key read from a file, a descriptor or standard input loses the CR
// and LF that end it, as the plugin's file-key files do. A path is reached
// as path_walk.h reaches files; /dev/stdin, /dev/fd/N and /proc/self/fd/N
// are the descriptors they name.
#ifndef KELDRA_TOOLS_FILE_KEY_INPUT_H
#define KELDRA_TOOLS_FILE_KEY_INPUT_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "keyfile/secret_string.h"

namespace keldra_keys {

struct FileKeySource {
  std::string filekey; // --filekey
  std::string file;    // --filekey-file
  int fd = -1;         // --filekey-fd
  std::string credential; // --filekey-credential
  std::string credential_name = "keldra.filekey"; // --credential-name
  bool given() const { return ways() > 0; }
  // How many of the ways were given: one at most makes sense.
  int ways() const {
    return (filekey.empty() ? 0 : 1) + (file.empty() ? 0 : 1) +
           (fd >= 0 ? 1 : 0) + (credential.empty() ? 0 : 1);
  }
  // The path of a file-key file it names (FILE:PATH or --filekey-file),
  // or empty.
  std::string path() const;
  // Whether it is standard input ("-", /dev/stdin, /dev/fd/0).
  bool reads_standard_input() const;
};

// A file key, and a filekey setting under which keldra.so reads exactly it.
class FileKey {
public:
  const keyfile::SecretString &key() const { return key_; }
  bool empty() const { return key_.value().empty(); }
  // A FILE: setting of a memory-only file that holds what the server would
  // read (the file-key file's own bytes, or the key), or the key inline
  // where the file form would change it.
  std::string_view setting() const { return setting_.view(); }
  // What was said about it on stderr as it was read: for --json and
  // --strict.
  const std::vector<std::string> &warnings() const { return warnings_; }
  // The file-key file it was read from, when that is a path a server's
  // setting can name (not a pipe or a descriptor): its path and status.
  const std::string &stored_path() const { return stored_path_; }
  const std::optional<struct stat> &stored_status() const {
    return stored_status_;
  }
  // The credential it was opened from, when it came from a named one.
  const std::optional<struct stat> &credential_status() const {
    return credential_status_;
  }
  // After obtain_file_key() failed: whether the command line was at fault,
  // a path or descriptor that names nothing, or a --filekey that names a
  // file, rather than the file key itself or its reading.
  bool usage_error() const { return usage_error_; }

private:
  friend bool obtain_file_key(const FileKeySource &, const std::string &,
                              bool, bool, FileKey &, std::string &);
  friend bool file_key_from_text(std::string_view, FileKey &);
  friend bool file_key_from_credential(const FileKeySource &, FileKey &,
                                       std::string &);
  friend bool file_key_from_file_bytes(std::string_view, const std::string &,
                                       FileKey &, std::string &);
  void set(keyfile::SecretString key, std::string_view file_bytes);

  keyfile::SecretString key_;
  keyfile::SecretString setting_;
  bool usage_error_ = false;
  std::vector<std::string> warnings_;
  keldra::UniqueFd memory_file_{-1};
  std::string stored_path_;
  std::optional<struct stat> stored_status_;
  std::optional<struct stat> credential_status_;
};

// Resolves `source` into `key`. With no source and `needed`, asks at the
// terminal for the file key of `what` (twice, to be sure, when `confirm`),
// or fails when there is no terminal. Without a source and not needed, the
// key is empty. False with a message.
bool obtain_file_key(const FileKeySource &source, const std::string &what,
                     bool needed, bool confirm, FileKey &key,
                     std::string &error);

// The descriptor that "-", /dev/stdin, /dev/fd/N or /proc/self/fd/N names:
// the person's own streams, read as they are. -1 for any other path.
int descriptor_named(const std::string &path);

// The file key in the credential `source.credential`, opened by
// systemd-creds under `source.credential_name`. False with a message.
bool file_key_from_credential(const FileKeySource &source, FileKey &key,
                              std::string &error);

// A file key the tool made itself (a new random one), with its setting.
bool file_key_from_text(std::string_view text, FileKey &key);

// The file key in the bytes of a file-key file the caller read itself,
// named `name` in messages. False with a message.
bool file_key_from_file_bytes(std::string_view bytes, const std::string &name,
                              FileKey &key, std::string &error);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILE_KEY_INPUT_H
