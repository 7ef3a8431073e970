// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/file_key_setting.h"

#include <algorithm>

#include "core/file_key_rule.h"
#include "safefile/whole_file.h"

namespace keyfile {

namespace {
// Turns a filekey setting into the file key it stands for. Without the prefix the setting is
// itself the key; otherwise the named file is read and its bytes go through the length rule, which
// callers that already hold the bytes can use directly. Either way the key ends at its first NUL.
std::string_view up_to_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}
} // namespace

bool names_file_key_file(std::string_view setting) {
  // A setting shorter than the prefix compares unequal, so it counts as the key itself.
  return setting.compare(0, keldra::FILE_KEY_PREFIX_LENGTH,
                         keldra::FILE_KEY_PREFIX) == 0;
}

bool file_key_from_bytes(std::string_view bytes, const std::string &name,
                         keldra::SecretString &file_key, std::string &error) {
  const size_t read = std::min(bytes.size(), keldra::FILE_KEY_READ_SIZE);
  const size_t length = keldra::file_key_length(bytes.data(), read);
  if (length == 0) {
    error = name + " holds no file key";
    return false;
  }
  // 256 key bytes and an LF pass, as the LF is not counted; 257 bytes without a line end are
  // refused.
  if (length > keldra::MAX_SECRET_SIZE) {
    error = "the file key in " + name + " is longer than " +
            std::to_string(keldra::MAX_SECRET_SIZE) + " bytes";
    return false;
  }
  // Cut only after the length checks, so bytes behind a NUL still count towards the limit.
  file_key = keldra::SecretString(up_to_nul(bytes.substr(0, length)));
  return true;
}

bool resolve_file_key(std::string_view setting, keldra::SecretString &file_key,
                      std::string &error) {
  // The plugin reads the setting as a C text: it ends at a NUL.
  if (!names_file_key_file(setting)) {
    file_key = keldra::SecretString(up_to_nul(setting));
    return true;
  }
  const std::string path(setting.substr(keldra::FILE_KEY_PREFIX_LENGTH));
  keldra::SecretString content;
  safefile::Error why;
  if (!safefile::read_whole_file(path, content, why)) {
    error = why.message;
    return false;
  }
  return file_key_from_bytes(content.view(), "'" + path + "'", file_key,
                             error);
}

} // namespace keyfile
