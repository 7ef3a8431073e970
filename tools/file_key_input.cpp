#include "tools/file_key_input.h"

#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_key.h"
#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"
#include "tools/inline_secrets.h"
#include "tools/terminal_prompt.h"

namespace keldra_keys {

namespace {

bool is_regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void warn(std::vector<std::string> &warnings, const std::string &text) {
  std::fprintf(stderr, "keldra-keys: warning: %s\n", text.c_str());
  warnings.push_back(text);
}

// The file key in what a file, a descriptor or standard input gave.
bool key_from(bool read_ok, const keyfile::SecretString &bytes,
              const std::string &name, keyfile::SecretString &key,
              std::vector<std::string> &warnings, std::string &error) {
  if (!read_ok || !keyfile::file_key_from_bytes(bytes.view(), name, key, error))
    return false;
  const std::string_view b = bytes.view();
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
  if (!text.empty() && stat(as_path.value().c_str(), &st) == 0) {
    error = "the --filekey value names a file; to read the file key from it, "
            "write --filekey FILE:" + std::string(text) +
            " (or --filekey-file)";
    return false;
  }
  warn(warnings, "a file key on the command line can be seen by other users "
                 "while the command starts, and stays in the shell's "
                 "history; prefer --filekey-file, --filekey-fd or the prompt");
  key = keyfile::SecretString(text.substr(0, text.find('\0')));
  return true;
}

} // namespace

void FileKey::set_key(keyfile::SecretString key,
                      const std::string &given_setting) {
  key_ = std::move(key);
  if (!given_setting.empty()) {
    setting_ = keyfile::SecretString(given_setting);
    return;
  }
  // The plugin drops the line ends that close a file-key file and takes at
  // most 256 bytes from one: a key that those rules would change goes to
  // the plugin inline instead.
  const std::string_view k = key_.view();
  const bool file_form_keeps_it =
      !k.empty() && k.size() <= keldra::MAX_SECRET_SIZE &&
      keldra::file_key_length(k.data(), k.size()) == k.size();
  if (file_form_keeps_it) {
    memory_file_ = keldra::UniqueFd(memfd_create("keldra-file-key", MFD_CLOEXEC));
    if (memory_file_.valid() &&
        ::write(memory_file_.get(), k.data(), k.size()) ==
            static_cast<ssize_t>(k.size())) {
      setting_ = keyfile::SecretString(
          "FILE:/proc/self/fd/" + std::to_string(memory_file_.get()));
      return;
    }
  }
  setting_ = keyfile::SecretString(k); // minihost wipes its copy too
}

bool obtain_file_key(const FileKeySource &source, const std::string &what,
                     bool needed, bool confirm, FileKey &key,
                     std::string &error) {
  const int sources = (source.filekey.empty() ? 0 : 1) +
                      (source.file.empty() ? 0 : 1) + (source.fd >= 0 ? 1 : 0);
  if (sources > 1) {
    error = "give the file key one way only: --filekey, --filekey-file or "
            "--filekey-fd";
    return false;
  }
  keyfile::SecretString value, bytes;
  if (!source.filekey.empty() || !source.file.empty()) {
    const bool as_file = !source.file.empty() ||
                         keyfile::names_file_key_file(source.filekey);
    if (!as_file) {
      if (!key_of_inline(source.filekey, value, key.warnings_, error))
        return false;
      key.set_key(std::move(value), "");
      return true;
    }
    const std::string path =
        !source.file.empty()
            ? source.file
            : source.filekey.substr(keldra::FILE_KEY_PREFIX_LENGTH);
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? "standard input" : "'" + path + "'";
    const bool read_ok =
        from_stdin ? keyfile::read_whole_fd(STDIN_FILENO, name, bytes, error)
                   : keyfile::read_whole_file(path, bytes, error);
    if (!key_from(read_ok, bytes, name, value, key.warnings_, error))
      return false;
    key.set_key(std::move(value),
                !from_stdin && is_regular_file(path) ? "FILE:" + path : "");
    return true;
  }
  if (source.fd >= 0) {
    const std::string name = "descriptor " + std::to_string(source.fd);
    if (!key_from(keyfile::read_whole_fd(source.fd, name, bytes, error), bytes,
                  name, value, key.warnings_, error))
      return false;
    key.set_key(std::move(value), "");
    return true;
  }
  if (!needed) {
    key.set_key(keyfile::SecretString(), "");
    return true;
  }
  if (!can_prompt()) {
    error = what + " is encrypted; give its file key (--filekey-file, "
                   "--filekey-fd or --filekey)";
    return false;
  }
  if (!prompt_secret("File key for " + what + ": ", value, error))
    return false;
  if (confirm) {
    keyfile::SecretString again;
    if (!prompt_secret("The same file key again: ", again, error))
      return false;
    if (again.view() != value.view()) {
      error = "the two file keys differ; nothing was done";
      return false;
    }
  }
  key.set_key(std::move(value), "");
  return true;
}

} // namespace keldra_keys
