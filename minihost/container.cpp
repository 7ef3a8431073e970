/*
 * Turns text into a salted AES-256-CBC container and back, and finds the file key that a setting
 * stands for. Sealing and opening share one path: derive() makes the key and IV from the file key
 * and the salt, then run_cipher() puts the text or the ciphertext through them. A setting that
 * names a file goes through read_whole_file() first. Key material sits in Derived and
 * SecretString, whose destructors wipe it, so the early returns need no cleanup for it.
 */
#include "minihost/container.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace minihost {

namespace {

constexpr char MAGIC[] = "Salted__";
constexpr size_t MAGIC_LENGTH = 8;

struct Derived {
  unsigned char key[32];
  unsigned char iv[16];
  ~Derived() { OPENSSL_cleanse(this, sizeof *this); }
};

// The salt must point at 8 bytes. The 48 bytes of key and IV come from chained SHA-1 digests of 20
// bytes: three digests make 60, of which the first 32 become the key and the next 16 the IV.
// Changing the digest or the count of 1 makes existing containers unreadable.
void derive(const std::string &file_key, const unsigned char *salt,
            Derived &out) {
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt,
                 reinterpret_cast<const unsigned char *>(file_key.data()),
                 static_cast<int>(file_key.size()), 1, out.key, out.iv);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Replaces `out` with the result, or leaves it empty on failure. When decrypting, the padding
// check in the final step is the sole sign of a wrong key, as the format carries no checksum.
bool run_cipher(bool encrypt, const Derived &d, const unsigned char *in,
                size_t in_length, std::string &out) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, d.key,
                                d.iv, encrypt ? 1 : 0) != 1)
    return false;
  // The final step can add up to one block beyond the input. Encrypting 20 bytes reserves 36 and
  // writes 32, 16 from the update and 16 from the final step.
  out.assign(in_length + 16, '\0');
  int first = 0, second = 0;
  auto *buffer = reinterpret_cast<unsigned char *>(&out[0]);
  if (EVP_CipherUpdate(ctx.get(), buffer, &first, in,
                       static_cast<int>(in_length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), buffer + first, &second) != 1) {
    // A failed decryption may already have written plaintext here.
    OPENSSL_cleanse(&out[0], out.size());
    out.clear();
    return false;
  }
  // Shrinking in place keeps the bytes in one block, wiped by the owner.
  out.resize(static_cast<size_t>(first + second));
  return true;
}

} // namespace

SecretString::~SecretString() {
  if (!value_.empty())
    OPENSSL_cleanse(&value_[0], value_.size());
}

SecretString &SecretString::operator=(SecretString &&other) {
  // The old secret has to be wiped before the move, which may free or overwrite its memory.
  if (!value_.empty())
    OPENSSL_cleanse(&value_[0], value_.size());
  value_ = std::move(other.value_);
  return *this;
}

// Tests for the magic with at least one byte behind it, not for a complete header;
// open_container() checks that length itself.
bool is_container(const std::string &bytes) {
  return bytes.size() > MAGIC_LENGTH &&
         bytes.compare(0, MAGIC_LENGTH, MAGIC) == 0;
}

std::optional<SecretString> open_container(const std::string &bytes,
                                           const std::string &file_key) {
  // Without the length check, the subtraction below would wrap around for input of 9 to 15 bytes.
  if (!is_container(bytes) || bytes.size() < CONTAINER_HEADER)
    return std::nullopt;
  Derived d;
  derive(file_key,
         reinterpret_cast<const unsigned char *>(bytes.data()) + MAGIC_LENGTH,
         d);
  SecretString text;
  if (!run_cipher(false, d,
                  reinterpret_cast<const unsigned char *>(bytes.data()) +
                      CONTAINER_HEADER,
                  bytes.size() - CONTAINER_HEADER, text.value()))
    return std::nullopt;
  return text;
}

// The output depends on nothing but the arguments, so the same file key and salt give the same AES
// key and IV again: callers need a new salt for each container. A text of 20 bytes gives 16 of
// header and 32 of ciphertext, 48 in all.
std::string seal_container(const std::string &text, const std::string &file_key,
                           const unsigned char salt[SALT_LENGTH]) {
  Derived d;
  derive(file_key, salt, d);
  std::string body;
  run_cipher(true, d, reinterpret_cast<const unsigned char *>(text.data()),
             text.size(), body);
  return std::string(MAGIC, MAGIC_LENGTH) +
         std::string(reinterpret_cast<const char *>(salt), SALT_LENGTH) + body;
}

bool read_whole_file(const std::string &path, std::string &bytes,
                     std::string &error) {
  // Read straight into the string, so that no other copy of what may be a
  // key file's text is left behind in freed memory.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = "can't open '" + path + "': " + strerror(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  // The size is taken once, at opening: bytes appended later are not read, and a file that shrinks
  // meanwhile ends in the error below. An empty file succeeds with no bytes.
  bytes.assign(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  const int read_error = errno;
  close(fd);
  if (got != bytes.size()) {
    error = "can't read '" + path + "': " + strerror(read_error);
    OPENSSL_cleanse(&bytes[0], bytes.size());
    bytes.clear();
    return false;
  }
  return true;
}

bool resolve_file_key(const std::string &setting, SecretString &file_key,
                      std::string &error) {
  // The plugin reads the setting as a C text: it ends at a NUL.
  if (setting.compare(0, 5, "FILE:") != 0) {
    file_key = SecretString(setting.substr(0, setting.find('\0')));
    return true;
  }
  // As the plugin reads a file-key file: its first 257 bytes, less the line
  // ends that close them, at most 256 bytes, up to a NUL.
  const std::string path = setting.substr(5);
  SecretString content;
  if (!read_whole_file(path, content.value(), error))
    return false;
  std::string &v = content.value();
  // Looking at 257 bytes tells a key that is too long from one of 256 with a line end: 256 bytes
  // and "\n" leave n at 256, while 257 other bytes leave it at 257 and are refused.
  size_t n = std::min<size_t>(v.size(), 257);
  while (n > 0 && (v[n - 1] == '\r' || v[n - 1] == '\n'))
    --n;
  if (n == 0) {
    error = "'" + path + "' holds no file key";
    return false;
  }
  if (n > 256) {
    error = "the file key in '" + path + "' is longer than 256 bytes";
    return false;
  }
  file_key = SecretString(v.substr(0, std::min(n, v.find('\0'))));
  return true;
}

} // namespace minihost
