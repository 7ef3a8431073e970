#include "tools/key_file_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/parser.h"
#include "core/unique_fd.h"
#include "keyfile/container.h"
#include "keyfile/safe_write.h"
#include "keyfile/whole_file.h"
#include "minihost/error_log.h"

namespace keldra_keys {

bool read_key_file_bytes(const std::string &filename, KeyFileText &file,
                         std::string &error) {
  keldra::UniqueFd fd(open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    error = "can't open '" + filename + "': " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "'" + filename + "' is " + keyfile::kind_of(st) +
            ", not a key file";
    return false;
  }
  if (!keyfile::read_whole_fd(fd.get(), filename, file.bytes, error))
    return false;
  file.encrypted = keyfile::is_container(file.bytes.view());
  if (!file.encrypted)
    file.text = keyfile::SecretString(file.bytes.view());
  return true;
}

bool open_key_file_text(const std::string &filename, std::string_view key,
                        KeyFileText &file, std::string &error) {
  if (!file.encrypted)
    return true;
  auto opened = keyfile::open_container(file.bytes.view(), key);
  if (!opened) {
    error = "can't decrypt '" + filename + "': wrong file key?";
    return false;
  }
  file.text = std::move(*opened);
  return true;
}

bool read_key_file_text(const std::string &filename,
                        const FileKeySource &source, KeyFileText &file,
                        std::string &error) {
  return read_key_file_bytes(filename, file, error) &&
         obtain_file_key(source, "'" + filename + "'", file.encrypted, false,
                         file.file_key, error) &&
         open_key_file_text(filename, file.file_key.key().view(), file, error);
}

bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store, bool echo) {
  minihost::clear_reports();
  minihost::echo_reports_to(echo ? stderr : nullptr);
  keldra::Parser parser(name.c_str(), "");
  const bool failed = parser.parse_text(&store, text.data(), text.size());
  minihost::echo_reports_to(nullptr);
  return !failed;
}

} // namespace keldra_keys
