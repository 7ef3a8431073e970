// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/key_file_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/parser.h"
#include "core/text_block.h"
#include "keyfile/container.h"
#include "keyfile/path_walk.h"
#include "keyfile/whole_file.h"
#include "minihost/error_log.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

// Loads a key file from a path, standard input or an open descriptor into a KeyFileText, decrypts
// it and parses its text. Every source ends in the same reading step, which records the status,
// the flags and the stored bytes. A plain file has its text at once; a container gets it only
// after a file key has been obtained and applied.
bool read_opened(KeyFileText &file, std::string &error) {
  if (fstat(file.fd.get(), &file.st) != 0) {
    error = "can't look at '" + file.name + "': " + strerror(errno);
    return false;
  }
  if (S_ISREG(file.st.st_mode) &&
      static_cast<unsigned long long>(file.st.st_size) >
          keldra::MAX_KEY_FILE_SIZE) {
    // Only the start, to tell a container; the server refuses the rest.
    char head[keyfile::CONTAINER_HEADER];
    // Reads at offset 0 without moving the descriptor's position. A failed read gives -1, so n > 0
    // is tested before the cast, which would turn it into a huge length.
    const ssize_t n = pread(file.fd.get(), head, sizeof head, 0);
    file.too_large = true;
    file.encrypted =
        n > 0 && keyfile::is_container(std::string_view(head, size_t(n)));
    // Success with `bytes` and `text` still empty: callers must look at `too_large` before they
    // use either.
    return true;
  }
  // The position is not at the start for every source: writing standard input into the memory file
  // leaves it at the end, and a duplicated descriptor shares its position with the caller's.
  // Without the rewind the read could miss some or all of the file.
  if (lseek(file.fd.get(), 0, SEEK_SET) != 0 ||
      !keyfile::read_whole_fd(file.fd.get(), file.name, file.bytes, error,
                              keldra::MAX_KEY_FILE_SIZE))
    return false;
  file.encrypted = keyfile::is_container(file.bytes.view());
  if (!file.encrypted)
    file.text = keyfile::SecretString(file.bytes.view());
  return true;
}

} // namespace

std::string KeyFileText::descriptor_path() const {
  // Valid only while `fd` stays open, and only within this process, since /proc/self means
  // whichever process opens the path.
  return "/proc/self/fd/" + std::to_string(fd.get());
}

std::string too_large_message(const KeyFileText &file) {
  return "'" + file.name + "' is " + std::to_string(file.st.st_size) +
         " bytes, over the " + std::to_string(keldra::MAX_KEY_FILE_SIZE) +
         " the server reads";
}

bool read_key_file_bytes(const std::string &filename, KeyFileText &file,
                         std::string &error) {
  file.name = filename;
  if (filename == "-") {
    // Held in memory, so that keldra.so can read it after the tool did.
    file.name = "standard input";
    keyfile::SecretString bytes;
    if (!keyfile::read_whole_fd(STDIN_FILENO, file.name, bytes, error,
                                keldra::MAX_KEY_FILE_SIZE))
      return false;
    // Nothing came: no key file, rather than one without a system key.
    if (bytes.view().empty()) {
      error = "standard input is empty: there is no key file in it";
      return false;
    }
    file.fd = keldra::UniqueFd(memfd_create("keldra-key-file", MFD_CLOEXEC));
    const std::string_view b = bytes.view();
    // One write has to take everything; a short count is treated as a failure, so a truncated copy
    // is never parsed.
    if (!file.fd.valid() ||
        write(file.fd.get(), b.data(), b.size()) !=
            static_cast<ssize_t>(b.size())) {
      error = "can't hold standard input in memory";
      return false;
    }
    return read_opened(file, error);
  }
  keyfile::PathSpot spot;
  struct stat st;
  bool missing = false, gone = false;
  const bool opened =
      keyfile::locate(filename, keyfile::LastLink::follow, spot, error,
                      &missing) &&
      keyfile::open_in_spot(spot, O_RDONLY, false, file.fd, st, error, &gone);
  // Set before the result is returned, so that after a failure the caller can tell an absent file
  // from one that could not be opened.
  file.missing = missing || gone;
  return opened && read_opened(file, error);
}

bool read_key_file_fd(int fd, const std::string &name, KeyFileText &file,
                      std::string &error) {
  file.name = name;
  // A duplicate, because UniqueFd closes what it owns and the caller keeps its own descriptor.
  file.fd = keldra::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!file.fd.valid()) {
    error = "can't read '" + name + "': " + strerror(errno);
    return false;
  }
  return read_opened(file, error);
}

bool open_key_file_text(std::string_view key, KeyFileText &file,
                        std::string &error) {
  // The text of a plain file was filled in when it was read, so the key is not looked at.
  if (!file.encrypted)
    return true;
  auto opened = keyfile::open_container(file.bytes.view(), key);
  if (!opened) {
    error = "can't decrypt '" + file.name + "': wrong file key?";
    return false;
  }
  file.text = std::move(*opened);
  return true;
}

bool read_key_file_text(const std::string &filename,
                        const FileKeySource &source, KeyFileText &file,
                        std::string &error) {
  if (!read_key_file_bytes(filename, file, error))
    return false;
  // Refused before the file key is obtained, so nobody is asked for a key to a file that will not
  // be read.
  if (file.too_large) {
    error = too_large_message(file);
    return false;
  }
  return obtain_file_key(source, "'" + file.name + "'", file.encrypted, false,
                         file.file_key, error) &&
         open_key_file_text(file.file_key.key().view(), file, error);
}

bool parse_key_text(std::string_view text, const std::string &name,
                    keldra::KeyStore &store, bool echo) {
  // Reports of an earlier parse are dropped first, so the loop below prints only those of this
  // text.
  minihost::clear_reports();
  minihost::echo_reports_to(nullptr);
  keldra::Parser parser(name.c_str(), "");
  // The parser returns true for failure, hence the inverted result at the end.
  const bool failed = parser.parse_text(&store, text.data(), text.size());
  if (echo)
    for (const auto &report : minihost::reports())
      std::fprintf(stderr, "%s\n", printable(report.line).c_str());
  return !failed;
}

} // namespace keldra_keys
