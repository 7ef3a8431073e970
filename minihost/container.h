// The salted AES-256-CBC key file container, on the host's side: for the
// tools that make and read key files, and for surveys of what a file holds.
//
//   "Salted__" | 8 salt bytes | AES-256-CBC ciphertext with PKCS#7 padding
//
// with the key and IV derived from the file key by one SHA-1 pass (the
// derivation of OpenSSL's `enc` with -md sha1 and no PBKDF2). Secrets are
// held in SecretString, which wipes itself.
#ifndef KELDRA_MINIHOST_CONTAINER_H
#define KELDRA_MINIHOST_CONTAINER_H

#include <cstddef>
#include <optional>
#include <string>

namespace minihost {

// A std::string whose bytes are wiped before its memory goes.
class SecretString {
public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  ~SecretString();
  SecretString(const SecretString &) = delete;
  SecretString &operator=(const SecretString &) = delete;
  SecretString(SecretString &&) = default;
  SecretString &operator=(SecretString &&other);

  std::string &value() { return value_; }
  const std::string &value() const { return value_; }

private:
  std::string value_;
};

constexpr size_t CONTAINER_HEADER = 16;
constexpr size_t SALT_LENGTH = 8;

bool is_container(const std::string &bytes);

// The plaintext, or nothing when the file key is wrong or the bytes are no
// container.
std::optional<SecretString> open_container(const std::string &bytes,
                                           const std::string &file_key);

// A container of `text` under `file_key` with the given salt.
std::string seal_container(const std::string &text, const std::string &file_key,
                           const unsigned char salt[SALT_LENGTH]);

// The file key that a filekey setting stands for, as the plugin reads it: the
// text itself, or the content of the file named after "FILE:" without its
// trailing CR and LF. False, with a message, when that file cannot be read or
// holds no file key the plugin would take.
bool resolve_file_key(const std::string &setting, SecretString &file_key,
                      std::string &error);

// A whole file's bytes; false with a message when it cannot be read.
bool read_whole_file(const std::string &path, std::string &bytes,
                     std::string &error);

} // namespace minihost

#endif // KELDRA_MINIHOST_CONTAINER_H
