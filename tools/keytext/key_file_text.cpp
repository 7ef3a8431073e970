// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/keytext/key_file_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/parser.h"
#include "core/text_block.h"
#include "keyfile/container.h"
#include "minihost/error_log.h"
#include "safefile/path_walk.h"
#include "safefile/whole_file.h"
#include "tools/text/shown_names.h"

namespace keldra_keys {

namespace {

// Loads a key file and brings it to plaintext and parsed keys. A path, a borrowed descriptor and
// standard input all end in read_opened(), which records the status, reads the bytes and tells a
// container from plain text. Plain text is ready at once, while a container's text stays empty
// until open_key_file_text() is given the file key. parse_key_text() works on any text, apart from
// the file's state.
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
    // Reads at offset 0 without moving the file position. A failed read gives -1 and counts as no
    // container.
    const ssize_t n = pread(file.fd.get(), head, sizeof head, 0);
    // This path still returns true, with the bytes and text left empty, so callers must look at
    // too_large before using either.
    file.too_large = true;
    file.encrypted =
        n > 0 && keyfile::is_container(std::string_view(head, size_t(n)));
    return true;
  }
  safefile::Error failure;
  // The position may not be at the start: after standard input is copied into memory it stands at
  // the end, and a duplicated descriptor has its caller's position. Without the rewind the read
  // would miss what comes before it.
  if (lseek(file.fd.get(), 0, SEEK_SET) != 0 ||
      !safefile::read_whole_fd(file.fd.get(), file.shown(), file.bytes,
                               failure, keldra::MAX_KEY_FILE_SIZE)) {
    error = failure.message;
    return false;
  }
  file.encrypted = keyfile::is_container(file.bytes.view());
  // A second copy, so that bytes still holds the file as stored.
  if (!file.encrypted)
    file.text = keldra::SecretString(file.bytes.view());
  return true;
}

// Standard input, held in memory, so that keldra.so can read it after the
// tool did.
bool read_standard_input(KeyFileText &file, std::string &error) {
  file.name = STANDARD_INPUT;
  file.from_standard_input = true;
  keldra::SecretString bytes;
  safefile::Error failure;
  if (!safefile::read_whole_fd(STDIN_FILENO, file.name, bytes, failure,
                               keldra::MAX_KEY_FILE_SIZE)) {
    error = failure.message;
    return false;
  }
  // Nothing came: no key file, rather than one without a system key.
  if (bytes.view().empty()) {
    error = "standard input is empty: there is no key file in it";
    return false;
  }
  // A pipe can be read only once; the memory file can be rewound and opened again through its
  // descriptor.
  file.fd = keldra::UniqueFd(memfd_create("keldra-key-file", MFD_CLOEXEC));
  const std::string_view b = bytes.view();
  // A short write counts as failure, since a truncated key file could lack keys.
  if (!file.fd.valid() ||
      write(file.fd.get(), b.data(), b.size()) !=
          static_cast<ssize_t>(b.size())) {
    error = "can't hold standard input in memory";
    return false;
  }
  return read_opened(file, error);
}

} // namespace

// The path stands for the open descriptor, so it is of use only while this object keeps it open.
std::string KeyFileText::descriptor_path() const {
  return safefile::descriptor_path(fd.get());
}

std::string KeyFileText::shown() const {
  return from_standard_input ? name : "'" + name + "'";
}

std::string too_large_message(const KeyFileText &file) {
  return "'" + file.name + "' is " + std::to_string(file.st.st_size) +
         " bytes, over the " + std::to_string(keldra::MAX_KEY_FILE_SIZE) +
         " the server reads";
}

// The limit itself still fits, matching read_opened(), which sets too_large only above it.
bool fits_the_server(std::string_view bytes, std::string &why) {
  if (bytes.size() <= keldra::MAX_KEY_FILE_SIZE)
    return true;
  why = "the key file would be " + std::to_string(bytes.size()) +
        " bytes, over the " + std::to_string(keldra::MAX_KEY_FILE_SIZE) +
        " the server reads";
  return false;
}

bool read_key_file_bytes(const std::string &filename, KeyFileText &file,
                         std::string &error) {
  file.name = filename;
  if (filename == "-")
    return read_standard_input(file, error);
  safefile::PathSpot spot;
  struct stat st;
  safefile::Error failure;
  const bool opened =
      safefile::locate(filename, safefile::LastLink::follow, spot, failure) &&
      safefile::open_in_spot(spot, O_RDONLY, file.fd, st, failure);
  // Set before the early return, so a caller can tell an absent file from one that could not be
  // opened.
  file.missing = failure.fault == safefile::Fault::missing;
  if (!opened) {
    error = failure.message;
    return false;
  }
  return read_opened(file, error);
}

bool read_key_file_fd(int fd, const std::string &name, KeyFileText &file,
                      std::string &error) {
  file.name = name;
  // The duplicate lets this object own a descriptor while the caller keeps its own. The two share
  // one file position, so reading here moves the caller's too.
  file.fd = keldra::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!file.fd.valid()) {
    error = "can't read '" + name + "': " + strerror(errno);
    return false;
  }
  return read_opened(file, error);
}

bool open_key_file_text(std::string_view key, KeyFileText &file,
                        std::string &error) {
  // A plain file already has its text from read_opened(), and the key is ignored.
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

ParsedKeys parse_key_text(std::string_view text, const std::string &name,
                          keldra::KeyStore &store) {
  // The report list is shared with other uses of minihost, so it is emptied first; otherwise
  // messages from an earlier parse or plugin load would be returned as this text's.
  minihost::clear_reports();
  minihost::echo_reports_to(nullptr);
  keldra::Parser parser(name.c_str(), "");
  ParsedKeys parsed;
  // A true result from parse_text() means the text was refused, hence the negation.
  parsed.accepted = !parser.parse_text(&store, text.data(), text.size());
  for (const auto &report : minihost::reports())
    parsed.reports.push_back(report.line);
  return parsed;
}

} // namespace keldra_keys
