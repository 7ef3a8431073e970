// Where keldra-keys takes a file key from, and how it hands the same key to
// keldra.so for a check.
//
// The sources, after the conventions of pass-phrase tools:
//   --filekey FILE:PATH   the plugin's own form: the file-key file at PATH
//                         (also a pipe, a FIFO, /dev/stdin or <(...), read to
//                         its end)
//   --filekey TEXT        the plugin's other form, the file key itself: works,
//                         with a warning, as other users can see it
//   --filekey-file PATH   the same as FILE:PATH; "-" is standard input
//   --filekey-fd N        read to its end from inherited descriptor N
//   (none)                asked for at the terminal, without echo, when
//                         standard input is one
// A file key read from a file, a descriptor or standard input loses the CR
// and LF that end it, as the plugin's file-key files do.
#ifndef KELDRA_TOOLS_FILE_KEY_INPUT_H
#define KELDRA_TOOLS_FILE_KEY_INPUT_H

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "keyfile/secret_string.h"

namespace keldra_keys {

struct FileKeySource {
  std::string filekey; // --filekey
  std::string file;    // --filekey-file
  int fd = -1;         // --filekey-fd
  bool given() const { return !filekey.empty() || !file.empty() || fd >= 0; }
};

// A file key, and a filekey setting under which keldra.so reads exactly it.
class FileKey {
public:
  const keyfile::SecretString &key() const { return key_; }
  bool empty() const { return key_.value().empty(); }
  // The setting as the person gave it where it names a regular file, so that
  // a check reads what the server will; else the key itself, from a
  // memory-only file the plugin reads through FILE:, or inline.
  std::string_view setting() const { return setting_.view(); }
  // What was said about it on stderr as it was read: for --json and
  // --strict.
  const std::vector<std::string> &warnings() const { return warnings_; }

private:
  friend bool obtain_file_key(const FileKeySource &, const std::string &,
                              bool, bool, FileKey &, std::string &);
  void set_key(keyfile::SecretString key, const std::string &given_setting);

  keyfile::SecretString key_;
  keyfile::SecretString setting_;
  std::vector<std::string> warnings_;
  keldra::UniqueFd memory_file_{-1};
};

// Resolves `source` into `key`. With no source and `needed`, asks at the
// terminal for the file key of `what` (twice, to be sure, when `confirm`),
// or fails when there is no terminal. Without a source and not needed, the
// key is empty. False with a message.
bool obtain_file_key(const FileKeySource &source, const std::string &what,
                     bool needed, bool confirm, FileKey &key,
                     std::string &error);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILE_KEY_INPUT_H
