// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/file_key_input.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/file_key_rule.h"
#include "keyfile/file_key_setting.h"
#include "keyfile/path_walk.h"
#include "keyfile/whole_file.h"
#include "tools/inline_secrets.h"
#include "tools/system_credential.h"
#include "tools/terminal_prompt.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

// More than any file-key file holds: the plugin reads 257 bytes of one.
constexpr size_t FILE_KEY_FILE_LIMIT = 64 * 1024;
// More than any credential holds: systemd-creds takes none over 1 MiB.
constexpr size_t CREDENTIAL_FILE_LIMIT = 2u << 20;

void warn(std::vector<std::string> &warnings, const std::string &text) {
  say_warning(text);
  warnings.push_back(text);
}

} // namespace

// Works on the name alone and opens nothing: "/dev/fd/3" gives 3 and "-" gives 0, while
// "/dev/fd/", "/dev/fd/3x" and "/etc/key" give -1. The number returned need not be open;
// read_descriptor() tests that.
int descriptor_named(const std::string &path) {
  if (path == "-" || path == "/dev/stdin")
    return STDIN_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = strlen(prefix);
    if (path.compare(0, n, prefix) != 0)
      continue;
    const std::string digits = path.substr(n);
    // Nine digits at most keep the value at 999999999 or below, which fits a 32-bit int, so atoi()
    // cannot overflow. A sign or a further path part, as in "3/x", fails the digit test.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::atoi(digits.c_str());
  }
  return -1;
}

namespace {

bool read_descriptor(int fd, const std::string &name,
                     keyfile::SecretString &bytes, std::string &error,
                     size_t limit = FILE_KEY_FILE_LIMIT,
                     bool *missing = nullptr) {
  // F_GETFD takes no data from the stream, so a number that is not open is told apart from a read
  // that fails. Only the first sets `missing`, which callers here turn into usage_error_.
  if (fcntl(fd, F_GETFD) < 0) {
    error = name + " is not open";
    if (missing != nullptr)
      *missing = true;
    return false;
  }
  return keyfile::read_whole_fd(fd, name, bytes, error, limit);
}

// The whole of what `path` names, a descriptor ("-" among them) or a
// regular file reached safely; `st` is the status of a file.
bool read_named(const std::string &path, const std::string &name,
                size_t limit, keyfile::SecretString &bytes,
                std::optional<struct stat> &st, std::string &error,
                bool &missing) {
  // A descriptor returns without touching `st`. obtain_file_key() relies on this: with no status
  // it records no stored_path_, as a stream has no path that a server could be told to read.
  const int named_fd = path == "-" ? STDIN_FILENO : descriptor_named(path);
  if (named_fd >= 0)
    return read_descriptor(named_fd, name, bytes, error, limit, &missing);
  keyfile::PathSpot spot;
  keldra::UniqueFd fd(-1);
  struct stat opened;
  // A FIFO by its name is refused: whoever made it could hold the reader
  // forever. One of the person's own streams is named as a descriptor.
  bool gone = false;
  // Each step needs the one before: locate() fills `spot`, open_in_spot() fills `fd` from it, and
  // the read uses `fd`. The first failure ends the chain, so `error` is from the step that failed.
  const bool read =
      keyfile::locate(path, keyfile::LastLink::follow, spot, error,
                      &missing) &&
      keyfile::open_in_spot(spot, O_RDONLY, false, fd, opened, error, &gone) &&
      keyfile::read_whole_fd(fd.get(), path, bytes, error, limit);
  missing = missing || gone;
  if (!read)
    return false;
  // Set only once the whole read has worked, so a filled status means that its file's bytes were
  // read too.
  st = opened;
  return true;
}

// The file key in what a file, a descriptor or standard input gave.
bool key_from(const keyfile::SecretString &bytes, const std::string &name,
              keyfile::SecretString &key, std::vector<std::string> &warnings,
              std::string &error) {
  if (!keyfile::file_key_from_bytes(bytes.view(), name, key, error))
    return false;
  const std::string_view b = bytes.view();
  // The size test comes first because size() - 2 would wrap round for a shorter input and make
  // substr() throw. The warning does not fail the call: the key is already in `key`.
  if (b.size() >= 2 && b.substr(b.size() - 2) == "\r\n")
    warn(warnings, name + " ends in CR LF: the server drops both, but "
                   "`openssl enc -pass file:` keeps the CR, so the two read "
                   "different file keys");
  return true;
}

bool key_of_inline(const std::string &value, keyfile::SecretString &key,
                   std::vector<std::string> &warnings, std::string &error) {
  const keyfile::SecretString *secret = inline_secret(value);
  const std::string_view text = secret ? secret->view() : value;
  // A path that lacks "FILE:" would be taken, silently, as the file key.
  struct stat st;
  const keyfile::SecretString as_path(text); // NUL-terminated, and wiped
  // This asks only whether the name exists and opens nothing. The test is relative to the current
  // folder as well, so a real key "backup" is refused where a file "backup" stands, while a
  // mistyped path that names nothing passes as key text.
  if (!text.empty() && stat(as_path.value().c_str(), &st) == 0) {
    error = "the --filekey value names a file; to read the file key from it, "
            "write --filekey FILE:" + std::string(text) +
            " (or --filekey-file)";
    return false;
  }
  warn(warnings, "a file key on the command line can be seen by other users "
                 "while the command starts, and stays in the shell's "
                 "history; prefer --filekey-file, --filekey-fd or the prompt");
  // Cuts at the first NUL, the same part that stat() was given as a C string. Without a NUL,
  // find() returns npos and substr() takes the whole text.
  key = keyfile::SecretString(text.substr(0, text.find('\0')));
  return true;
}

} // namespace

// FILE: in --filekey is looked at first: "FILE:/etc/k" gives "/etc/k". Standard input as
// --filekey-file "-" gives an empty path, and so does a --filekey that holds the key itself when
// no file is given.
std::string FileKeySource::path() const {
  if (keyfile::names_file_key_file(filekey))
    return filekey.substr(keldra::FILE_KEY_PREFIX_LENGTH);
  return file == "-" ? "" : file;
}

bool FileKeySource::reads_standard_input() const {
  if (fd == STDIN_FILENO || file == "-" ||
      (!credential.empty() && descriptor_named(credential) == STDIN_FILENO))
    return true;
  // Catches the longer names of descriptor 0, as in --filekey-file /dev/stdin or --filekey
  // FILE:/dev/fd/0. A --filekey that is key text gives an empty path here and so never counts as a
  // stream.
  const std::string named = !file.empty() ? file : path();
  return !named.empty() && descriptor_named(named) == STDIN_FILENO;
}

// Fills key_ and the matching setting_ together. `file_bytes` is empty for a key that did not come
// from file contents; otherwise it must stay valid until this returns, as it is only a view. key_
// is assigned first because the views below look into it.
void FileKey::set(keyfile::SecretString key, std::string_view file_bytes) {
  key_ = std::move(key);
  // What the plugin is to read through FILE:: the file-key file's own bytes,
  // so that it applies its own rule to them, or the key where the file form
  // keeps it whole. A key that the rule would change goes inline.
  std::string_view content = file_bytes;
  if (content.empty()) {
    const std::string_view k = key_.view();
    // The rule must keep every byte of the key. If it counts 3 bytes of a 4-byte key, a file would
    // give the server a different key, so the setting carries the text itself. An empty key also
    // goes this way and leaves an empty setting.
    const bool file_form_keeps_it =
        !k.empty() && k.size() <= keldra::MAX_SECRET_SIZE &&
        keldra::file_key_length(k.data(), k.size()) == k.size();
    if (!file_form_keeps_it) {
      setting_ = keyfile::SecretString(k); // minihost wipes its copy too
      return;
    }
    content = k;
  }
  memory_file_ =
      keldra::UniqueFd(memfd_create("keldra-file-key", MFD_CLOEXEC));
  // A short write or a failure, which returns -1, does not match the size, so a partly filled file
  // is never named in the setting.
  if (memory_file_.valid() &&
      ::write(memory_file_.get(), content.data(), content.size()) ==
          static_cast<ssize_t>(content.size())) {
    // Opening this path starts at offset 0, although the write left memory_file_'s own offset at
    // the end. The setting holds a descriptor number of this process, so it works only while
    // memory_file_ stays open.
    setting_ = keyfile::SecretString("FILE:/proc/self/fd/" +
                                     std::to_string(memory_file_.get()));
    return;
  }
  // Falls back to key_ and not to `content`: for a file that holds "abc" and a line end, the
  // inline form must be "abc" alone, since nothing strips it later here.
  setting_ = keyfile::SecretString(key_.view());
}

bool file_key_from_text(std::string_view text, FileKey &key) {
  key.set(keyfile::SecretString(text), "");
  return true;
}

bool file_key_from_file_bytes(std::string_view bytes, const std::string &name,
                              FileKey &key, std::string &error) {
  keyfile::SecretString value;
  const keyfile::SecretString raw(bytes);
  if (!key_from(raw, name, value, key.warnings_, error))
    return false;
  // The stripped value becomes the key, while the bytes as they were read go into the memory file.
  // stored_path_ and stored_status_ stay unset, since the caller did the reading.
  key.set(std::move(value), bytes);
  return true;
}

bool file_key_from_credential(const FileKeySource &source, FileKey &key,
                              std::string &error) {
  const std::string &path = source.credential;
  const std::string name = path == "-" ? "standard input" : "'" + path + "'";
  // Sealed, it is no secret; it is read as every file is, all the same.
  keyfile::SecretString sealed;
  // Only a name or descriptor that is not there counts as a usage error. A credential that is read
  // but cannot be opened below leaves usage_error_ false.
  if (!read_named(path, name, CREDENTIAL_FILE_LIMIT, sealed,
                  key.credential_status_, error, key.usage_error_))
    return false;
  keyfile::SecretString bytes, value;
  if (!open_credential(sealed.view(), source.credential_name,
                       path == "-" ? "on standard input" : name, bytes,
                       error) ||
      !key_from(bytes, "the file key in " + name, value, key.warnings_, error))
    return false;
  key.set(std::move(value), bytes.view());
  return true;
}

bool obtain_file_key(const FileKeySource &source, const std::string &what,
                     bool needed, bool confirm, FileKey &key,
                     std::string &error) {
  // Comes first because the tests below follow a fixed order: without it, a second source would be
  // dropped in silence and the key taken from whichever is tested first.
  if (source.ways() > 1) {
    error = "give the file key one way only: --filekey, --filekey-file, "
            "--filekey-fd or --filekey-credential";
    key.usage_error_ = true;
    return false;
  }
  if (!source.credential.empty())
    return file_key_from_credential(source, key, error);
  keyfile::SecretString value, bytes;
  const bool as_file = !source.file.empty() ||
                       keyfile::names_file_key_file(source.filekey);
  if (!source.filekey.empty() && !as_file) {
    if (!key_of_inline(source.filekey, value, key.warnings_, error)) {
      key.usage_error_ = true; // a path without its FILE:
      return false;
    }
    key.set(std::move(value), "");
    return true;
  }
  if (as_file) {
    const std::string path =
        !source.file.empty()
            ? source.file
            : source.filekey.substr(keldra::FILE_KEY_PREFIX_LENGTH);
    const std::string name = path == "-" ? "standard input" : "'" + path + "'";
    if (!read_named(path, name, FILE_KEY_FILE_LIMIT, bytes, key.stored_status_,
                    error, key.usage_error_))
      return false;
    if (key.stored_status_)
      key.stored_path_ = path;
    if (!key_from(bytes, name, value, key.warnings_, error))
      return false;
    key.set(std::move(value), bytes.view());
    return true;
  }
  if (source.fd >= 0) {
    const std::string name = "descriptor " + std::to_string(source.fd);
    if (!read_descriptor(source.fd, name, bytes, error, FILE_KEY_FILE_LIMIT,
                         &key.usage_error_) ||
        !key_from(bytes, name, value, key.warnings_, error))
      return false;
    key.set(std::move(value), bytes.view());
    return true;
  }
  // Succeeds with an empty key and an empty setting, so a caller that passes `needed` as false has
  // to look at empty() before it relies on a key.
  if (!needed) {
    key.set(keyfile::SecretString(), "");
    return true;
  }
  if (!can_prompt()) {
    error = what + " is encrypted; give its file key (--filekey-file, "
                   "--filekey-fd, --filekey-credential or --filekey)";
    return false;
  }
  if (!prompt_secret("File key for " + what + ": ", value, error))
    return false;
  // An empty key is how this function reports that none was given, so an empty answer at the
  // prompt must fail and not pass for that.
  if (value.view().empty()) {
    error = "the file key typed is empty; nothing was done";
    return false;
  }
  if (confirm) {
    keyfile::SecretString again;
    if (!prompt_secret("The same file key again: ", again, error))
      return false;
    // Nothing has been put into `key` yet, so a mismatch leaves its key and setting as they were.
    if (again.view() != value.view()) {
      error = "the two file keys differ; nothing was done";
      return false;
    }
  }
  key.set(std::move(value), "");
  return true;
}

} // namespace keldra_keys
