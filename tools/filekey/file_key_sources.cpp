// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/filekey/file_key_sources.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/file_key_rule.h"
#include "keyfile/file_key_setting.h"
#include "safefile/path_walk.h"
#include "safefile/whole_file.h"
#include "tools/filekey/inline_secrets.h"
#include "tools/filekey/terminal_prompt.h"
#include "tools/text/shown_names.h"

namespace keldra_keys {

namespace {

// More than any file-key file holds: the plugin reads 257 bytes of one.
constexpr size_t FILE_KEY_FILE_LIMIT = 64 * 1024;
// More than any credential holds: systemd-creds takes none over 1 MiB.
constexpr size_t CREDENTIAL_FILE_LIMIT = 2u << 20;

// Leaves `fd` open, since it belongs to whoever passed it in. `missing` is set only for a number
// that is not open; a failed read leaves it alone, so the caller must start it as false.
bool read_descriptor(int fd, const std::string &name,
                     keldra::SecretString &bytes, std::string &error,
                     size_t limit, bool &missing) {
  if (fcntl(fd, F_GETFD) < 0) {
    error = name + " is not open";
    missing = true;
    return false;
  }
  // The reader reports through its own error type; only the message is passed on, as the callers
  // tell cases apart by `missing`.
  safefile::Error failure;
  if (!safefile::read_whole_fd(fd, name, bytes, failure, limit)) {
    error = failure.message;
    return false;
  }
  return true;
}

// The whole of what `path` names, a descriptor ("-" among them) or a
// regular file reached safely; `st` is the status of a file.
bool read_named(const std::string &path, const std::string &name,
                size_t limit, keldra::SecretString &bytes,
                std::optional<struct stat> &st, std::string &error,
                bool &missing) {
  const int named_fd = path == "-" ? STDIN_FILENO : descriptor_named(path);
  // A stream skips the path walk and leaves `st` empty. file() uses that to tell a stored file,
  // whose path is worth keeping, from a pipe or standard input.
  if (named_fd >= 0)
    return read_descriptor(named_fd, name, bytes, error, limit, missing);
  safefile::PathSpot spot;
  keldra::UniqueFd fd(-1);
  struct stat opened;
  // A FIFO by its name is refused: whoever made it could hold the reader
  // forever. One of the person's own streams is named as a descriptor.
  safefile::Error failure;
  // The && chain fixes the order: `spot` must be located before it is opened, and `fd` opened
  // before it is read. One `failure` serves all three, and holds the error of the step that
  // stopped the chain.
  const bool read =
      safefile::locate(path, safefile::LastLink::follow, spot, failure) &&
      safefile::open_in_spot(spot, O_RDONLY, fd, opened, failure) &&
      safefile::read_whole_fd(fd.get(), name, bytes, failure, limit);
  // Assigned on every path read, whichever step failed: a name that is not there makes it true,
  // while other faults, such as a refused file or a failed read, make it false and so no usage
  // error.
  missing = failure.fault == safefile::Fault::missing;
  if (!read) {
    error = failure.message;
    return false;
  }
  // Left until the bytes are in hand, so that a status is never reported for a file that could not
  // be read.
  st = opened;
  return true;
}

} // namespace

// Each way of giving a file key, as obtain_file_key() takes it.
struct FileKeyReading {
  static void warn(FileKey &key, const std::string &text,
                   const Notices &notices) {
    notices.warning(text);
    key.warnings_.push_back(text);
  }

  // The file key in what a file, a descriptor or standard input gave.
  static bool key_from(const keldra::SecretString &bytes,
                       const std::string &name, keldra::SecretString &value,
                       FileKey &key, std::string &error,
                       const Notices &notices) {
    if (!keyfile::file_key_from_bytes(bytes.view(), name, value, error))
      return false;
    const std::string_view b = bytes.view();
    // For "abc\r\n" the last two bytes match and the warning is given; "\n" alone is too short,
    // and the size test keeps size() - 2 from wrapping round. The key is accepted either way.
    if (b.size() >= 2 && b.substr(b.size() - 2) == "\r\n")
      warn(key, name + " ends in CR LF: the server drops both, but "
                "`openssl enc -pass file:` keeps the CR, so the two read "
                "different file keys",
           notices);
    return true;
  }

  // The common end of file(), descriptor() and file_key_from_file_bytes(). `value` is the key
  // after the file rule, while set() also gets the bytes before it, so that the server's side
  // applies the rule itself.
  static bool from_bytes(const keldra::SecretString &bytes,
                         const std::string &name, FileKey &key,
                         std::string &error, const Notices &notices) {
    keldra::SecretString value;
    if (!key_from(bytes, name, value, key, error, notices))
      return false;
    key.set(std::move(value), bytes.view());
    return true;
  }

  static bool inline_text(const std::string &option_value, FileKey &key,
                          std::string &error, const Notices &notices) {
    const keldra::SecretString *secret = inline_secret(option_value);
    // Views either the stored secret or, where inline_secret() returns null, the option's own
    // text. Nothing is copied yet, so both must outlive this call.
    const std::string_view text = secret ? secret->view() : option_value;
    // A path that lacks "FILE:" would be taken, silently, as the file key.
    struct stat st;
    const keldra::SecretString as_path(text); // NUL-terminated, and wiped
    // Any existing name is refused, a folder or a relative name included, even if it was meant as
    // a key. Text that names nothing goes on as the key, so a mistyped path is not caught here.
    if (!text.empty() && stat(as_path.value().c_str(), &st) == 0) {
      error = "the --filekey value names a file; to read the file key from "
              "it, write --filekey FILE:" + std::string(text) +
              " (or --filekey-file)";
      key.usage_error_ = true; // a path without its FILE:
      return false;
    }
    warn(key, "a file key on the command line can be seen by other users "
              "while the command starts, and stays in the shell's "
              "history; prefer --filekey-file, --filekey-fd or the prompt",
         notices);
    // The key ends at the first NUL, where stat() above stopped reading the name too; text without
    // one is taken whole. The empty second argument lets set() choose between the memory file and
    // the inline form.
    key.set(keldra::SecretString(text.substr(0, text.find('\0'))), "");
    return true;
  }

  static bool file(const std::string &path, FileKey &key, std::string &error,
                   const Notices &notices) {
    const std::string name = shown_path(path);
    keldra::SecretString bytes;
    if (!read_named(path, name, FILE_KEY_FILE_LIMIT, bytes, key.stored_status_,
                    error, key.usage_error_))
      return false;
    // The path is kept only with a status, so "-" or /dev/fd/3 records neither. It is recorded
    // before the key is parsed, and so remains if from_bytes() then fails.
    if (key.stored_status_)
      key.stored_path_ = path;
    return from_bytes(bytes, name, key, error, notices);
  }

  static bool descriptor(int fd, FileKey &key, std::string &error,
                         const Notices &notices) {
    const std::string name = "descriptor " + std::to_string(fd);
    keldra::SecretString bytes;
    return read_descriptor(fd, name, bytes, error, FILE_KEY_FILE_LIMIT,
                           key.usage_error_) &&
           from_bytes(bytes, name, key, error, notices);
  }

  static bool credential(const FileKeySource &source, FileKey &key,
                         std::string &error, const Notices &notices) {
    const std::string &path = source.credential;
    const std::string name = shown_path(path);
    // Sealed, it is no secret; it is read as every file is, all the same.
    keldra::SecretString sealed;
    if (!read_named(path, name, CREDENTIAL_FILE_LIMIT, sealed,
                    key.credential_status_, error, key.usage_error_))
      return false;
    keldra::SecretString bytes, value;
    // Two steps can fail after the sealed file was read: opening it, and finding a key in what it
    // held. Neither sets usage_error_, because the command line named something that exists.
    if (!open_credential(sealed.view(), source.credential_name,
                         path == "-" ? "on standard input" : name, bytes,
                         error, notices) ||
        !key_from(bytes, "the file key in " + name, value, key, error,
                  notices))
      return false;
    // The opened bytes are passed whole, as a file-key file's would be, so a line end inside the
    // credential is handled by the same rule.
    key.set(std::move(value), bytes.view());
    return true;
  }

  static bool prompt(const FileKeyRequest &request, FileKey &key,
                     std::string &error) {
    if (!can_prompt()) {
      error = request.what + " is encrypted; give its file key "
              "(--filekey-file, --filekey-fd, --filekey-credential or "
              "--filekey)";
      return false;
    }
    keldra::SecretString value;
    if (!prompt_secret("File key for " + request.what + ": ", value, error))
      return false;
    // An empty key stands for "none" in obtain(), so pressing Enter alone must be an error.
    if (value.view().empty()) {
      error = "the file key typed is empty; nothing was done";
      return false;
    }
    // The prompt does not echo, so a slip would go unseen; a second entry that must match byte for
    // byte shows it. set() runs only after this, so a mismatch changes no key.
    if (request.typed == Typed::twice) {
      keldra::SecretString again;
      if (!prompt_secret("The same file key again: ", again, error))
        return false;
      if (again.view() != value.view()) {
        error = "the two file keys differ; nothing was done";
        return false;
      }
    }
    key.set(std::move(value), "");
    return true;
  }

  static bool obtain(const FileKeySource &source,
                     const FileKeyRequest &request, FileKey &key,
                     std::string &error, const Notices &notices) {
    // Must precede the choices below, which take the first source that fits: with --filekey-file
    // and --filekey-fd both given, ways() is 2 and the descriptor would otherwise be ignored
    // without a word.
    if (source.ways() > 1) {
      error = "give the file key one way only: --filekey, --filekey-file, "
              "--filekey-fd or --filekey-credential";
      key.usage_error_ = true;
      return false;
    }
    if (!source.credential.empty())
      return credential(source, key, error, notices);
    if (!source.file.empty())
      return file(source.file, key, error, notices);
    // Has to come before the inline case, or "FILE:/etc/k" would itself become the key text. Only
    // the part after the prefix is passed on, here "/etc/k".
    if (keyfile::names_file_key_file(source.filekey))
      return file(source.filekey.substr(keldra::FILE_KEY_PREFIX_LENGTH), key,
                  error, notices);
    if (!source.filekey.empty())
      return inline_text(source.filekey, key, error, notices);
    // Descriptor 0 is a valid choice, so -1, the default, is what marks this source as not given.
    if (source.fd >= 0)
      return descriptor(source.fd, key, error, notices);
    // The caller accepts having no key: this succeeds, and key and setting are both empty. Any
    // other request goes to the terminal.
    if (request.when_not_given == WhenNotGiven::none) {
      key.set(keldra::SecretString(), "");
      return true;
    }
    return prompt(request, key, error);
  }
};

int descriptor_named(const std::string &path) {
  if (path == "-" || path == "/dev/stdin")
    return STDIN_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = strlen(prefix);
    if (path.compare(0, n, prefix) != 0)
      continue;
    const std::string digits = path.substr(n);
    // The whole rest of the path must be digits: "/dev/fd/12" gives 12, "/dev/fd/12/x" gives -1
    // and is then treated as an ordinary path. With nine digits at most, the number fits an int.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::atoi(digits.c_str());
  }
  return -1;
}

std::string FileKeySource::path() const {
  if (keyfile::names_file_key_file(filekey))
    return filekey.substr(keldra::FILE_KEY_PREFIX_LENGTH);
  return file == "-" ? "" : file;
}

bool FileKeySource::reads_standard_input() const {
  if (fd == STDIN_FILENO || file == "-" ||
      (!credential.empty() && descriptor_named(credential) == STDIN_FILENO))
    return true;
  const std::string named = !file.empty() ? file : path();
  return !named.empty() && descriptor_named(named) == STDIN_FILENO;
}

// Chooses how the server's side will get this key. File contents always try the memory file; a key
// without them does so only if the file rule returns all of it. A key the rule would shorten is
// given inline.
void FileKey::set(keldra::SecretString key, std::string_view file_bytes) {
  key_ = std::move(key);
  // What the plugin is to read through FILE:: the file-key file's own bytes,
  // so that it applies its own rule to them, or the key where the file form
  // keeps it whole. A key that the rule would change goes inline.
  std::string_view content = file_bytes;
  if (content.empty()) {
    const std::string_view k = key_.view();
    const bool file_form_keeps_it =
        !k.empty() && k.size() <= keldra::MAX_SECRET_SIZE &&
        keldra::file_key_length(k.data(), k.size()) == k.size();
    if (!file_form_keeps_it) {
      setting_ = keldra::SecretString(k); // minihost wipes its copy too
      return;
    }
    content = k;
  }
  memory_file_ =
      keldra::UniqueFd(memfd_create("keldra-file-key", MFD_CLOEXEC));
  // The write must take every byte in one call. If the memory file cannot be made or filled,
  // control falls through to the inline form at the end.
  if (memory_file_.valid() &&
      ::write(memory_file_.get(), content.data(), content.size()) ==
          static_cast<ssize_t>(content.size())) {
    // The path names a descriptor of this process, so the setting is good only here and while
    // memory_file_ keeps it open. A new open of it reads from the start, wherever the write left
    // off.
    setting_ = keldra::SecretString(
        keldra::FILE_KEY_PREFIX + safefile::descriptor_path(memory_file_.get()));
    return;
  }
  // Uses the parsed key, not `content`, which may still have the line end that only the file form
  // takes off.
  setting_ = keldra::SecretString(key_.view());
}

bool obtain_file_key(const FileKeySource &source,
                     const FileKeyRequest &request, FileKey &key,
                     std::string &error, const Notices &notices) {
  return FileKeyReading::obtain(source, request, key, error, notices);
}

bool file_key_from_file_bytes(std::string_view bytes, const std::string &name,
                              FileKey &key, std::string &error,
                              const Notices &notices) {
  // The temporary copy lives until from_bytes() returns, which is long enough: set() has by then
  // written the bytes out or copied the key.
  return FileKeyReading::from_bytes(keldra::SecretString(bytes), name, key,
                                    error, notices);
}

} // namespace keldra_keys
