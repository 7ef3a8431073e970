// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Reading the file key from a file-key file.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/parser.h"
#include "core/reports.h"
#include "core/unique_fd.h"

namespace keldra {

bool Parser::read_filekey(const char *path,
                          char (&secret)[FILE_KEY_READ_SIZE]) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    report_cannot_open(path, errno);
    return true;
  }
  errno = 0;
  const ssize_t got = read(fd.get(), secret, sizeof secret);
  if (got <= 0) {
    report_cannot_read(path, errno, HOST_REPORT_LOG);
    return true;
  }
  fd.close();

  const size_t length = file_key_length(secret, static_cast<size_t>(got));
  // A file of line ends alone holds no file key: it is refused like an empty
  // file rather than read as an empty pass phrase.
  if (length == 0) {
    report_cannot_read(path, 0, HOST_REPORT_LOG);
    return true;
  }
  if (length > MAX_SECRET_SIZE) {
    vq_print_error_service->error_by_format(
        HOST_ERROR_READ,
        "Cannot read %s, the filekey is too long, max secret size is %dB ",
        HOST_REPORT_LOG, path, static_cast<int>(MAX_SECRET_SIZE));
    return true;
  }
  secret[length] = '\0';
  return false;
}

} // namespace keldra
