// The file key: read from a file-key file, and turned into a container's key
// and IV.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "parser/parser.h"
#include "parser/reports.h"
#include "parser/unique_fd.h"

namespace keldra {

namespace {
constexpr size_t SHA1_LENGTH = 20;
constexpr size_t SALT_LENGTH = 8;
constexpr size_t KEY_LENGTH = 32;
constexpr size_t IV_LENGTH = 16;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
} // namespace

bool Parser::read_filekey(const char *path, char *secret) {
  UniqueFd fd(open(path, O_RDONLY));
  if (!fd.valid()) {
    report_cannot_open(path, errno);
    return true;
  }
  // One more byte than a file key may have, to tell a key that is too long.
  errno = 0;
  const ssize_t got = read(fd.get(), secret, MAX_SECRET_SIZE + 1);
  if (got <= 0) {
    report_cannot_read(path, errno, HOST_REPORT_LOG);
    return true;
  }
  fd.close();

  size_t length = static_cast<size_t>(got);
  while (length > 0 && is_line_end(secret[length - 1]))
    --length;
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

void Parser::bytes_to_key(const unsigned char *salt, const char *secret,
                          unsigned char *key, unsigned char *iv) {
  const size_t secret_length = strlen(secret);
  unsigned char digest[SHA1_LENGTH];
  ScopedWipe wipe_digest(digest, sizeof digest);

  vq_sha1_service->sha1_parts(digest, static_cast<const void *>(secret),
                              secret_length, static_cast<const void *>(salt),
                              SALT_LENGTH, static_cast<const void *>(nullptr));
  size_t unused = SHA1_LENGTH; // bytes of the digest not yet handed out

  // Fills the key first and the IV after it from the stream of digests; the
  // next digest is computed over the one before only when bytes are needed.
  auto fill = [&](unsigned char *target, size_t needed) {
    while (needed > 0) {
      if (unused == 0) {
        vq_sha1_service->sha1_parts(
            digest, static_cast<const void *>(digest), SHA1_LENGTH,
            static_cast<const void *>(secret), secret_length,
            static_cast<const void *>(salt), SALT_LENGTH,
            static_cast<const void *>(nullptr));
        unused = SHA1_LENGTH;
      }
      const size_t take = std::min(unused, needed);
      memcpy(target, digest + (SHA1_LENGTH - unused), take);
      target += take;
      needed -= take;
      unused -= take;
    }
  };
  fill(key, KEY_LENGTH);
  fill(iv, IV_LENGTH);
}

} // namespace keldra
