// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Reading the key file whole, and decrypting it when it is a container.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/parser.h"
#include "core/reports.h"
#include "core/unique_fd.h"

namespace keldra {

namespace {

constexpr char CONTAINER_MAGIC[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};
constexpr size_t SALT_OFFSET = 8;
constexpr size_t CIPHERTEXT_OFFSET = 16;
constexpr size_t AES256_KEY_LENGTH = 32;
constexpr size_t AES_IV_LENGTH = 16;

// A file of eight bytes or fewer is plain even when it spells the magic.
bool is_container(const char *bytes, size_t size) {
  return size > sizeof CONTAINER_MAGIC &&
         memcmp(bytes, CONTAINER_MAGIC, sizeof CONTAINER_MAGIC) == 0;
}

} // namespace

HeapBlock Parser::read_and_decrypt_file(const char *secret) {
  if (filename == nullptr || *filename == '\0') {
    vq_print_error_service->error_by_format(
        HOST_ERROR_SETTING, "keldra-filename is not set", HOST_REPORT_LOG);
    return {};
  }

  UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    report_cannot_open(filename, errno);
    return {};
  }

  const off_t end = lseek(fd.get(), 0, SEEK_END);
  if (end == -1 || lseek(fd.get(), 0, SEEK_SET) == -1) {
    report_cannot_seek(filename, errno);
    return {};
  }
  // Compared as 64-bit unsigned: no size, however large, wraps below the limit.
  if (static_cast<uint64_t>(end) > MAX_KEY_FILE_SIZE) {
    report_cannot_read(filename, FILE_TOO_LARGE_ERRNO, HOST_REPORT_PLAIN);
    return {};
  }
  const size_t size = static_cast<size_t>(end);

  HeapBlock file(size + TEXT_PADDING);
  if (!file) {
    report_out_of_memory(size);
    return {};
  }
  // A short count leaves errno alone; clearing it first keeps a stale value
  // out of the report.
  errno = 0;
  if (read(fd.get(), file.data(), size) != static_cast<ssize_t>(size)) {
    vq_print_error_service->error_by_format(
        HOST_ERROR_READ, "read from %s failed, errno %d",
        HOST_REPORT_LOG_RESOURCE, filename, errno);
    return {};
  }

  if (is_container(file.data(), size))
    return decrypt_container(file, size, secret);

  if (*secret != '\0') {
    report_about_file("Cannot decrypt %s. Not encrypted", filename);
    return {};
  }
  memset(file.data() + size, 0, TEXT_PADDING);
  return file;
}

HeapBlock Parser::decrypt_container(HeapBlock &file, size_t size,
                                    const char *secret) {
  // Too short to hold a whole salt: nothing can decrypt it, and there is no
  // ciphertext to hand on.
  if (size < CIPHERTEXT_OFFSET) {
    report_about_file("Cannot decrypt %s. Wrong key?", filename);
    return {};
  }

  // Room for the ciphertext length plus one block, as the host's decryption
  // may need; the text it yields is never longer than the ciphertext, so the
  // text's padding fits behind it too.
  HeapBlock plain(size + TEXT_PADDING);
  if (!plain) {
    report_out_of_memory(size);
    return {};
  }

  unsigned char key[AES256_KEY_LENGTH];
  unsigned char iv[AES_IV_LENGTH];
  ScopedWipe wipe_key(key, sizeof key);
  ScopedWipe wipe_iv(iv, sizeof iv);
  const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
  bytes_to_key(bytes + SALT_OFFSET, secret, key, iv);

  unsigned int plain_length = 0;
  const int result = vq_crypt_service->aes_oneshot(
      CRYPT_MODE_CBC, 0, bytes + CIPHERTEXT_OFFSET,
      static_cast<unsigned int>(size - CIPHERTEXT_OFFSET),
      reinterpret_cast<unsigned char *>(plain.data()), &plain_length, key,
      sizeof key, iv, sizeof iv);
  if (result != 0) {
    report_about_file("Cannot decrypt %s. Wrong key?", filename);
    return {};
  }
  // The file held ciphertext, salt and magic alone: nothing in it to wipe.
  file.release_unwiped();
  memset(plain.data() + plain_length, 0, TEXT_PADDING);
  return plain;
}

} // namespace keldra
