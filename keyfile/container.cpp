// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/container.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace keyfile {

namespace {

// Seals and opens salted containers held in memory. Both directions derive the key and IV from the
// file key and the salt, then share one cipher routine. Sealing puts the magic and the salt before
// the ciphertext, and opening takes the salt back from there. No state is kept between calls.
constexpr char MAGIC[] = "Salted__";
constexpr size_t MAGIC_LENGTH = 8;
constexpr size_t BLOCK = 16;

struct Derived {
  unsigned char key[32];
  unsigned char iv[16];
  // Wipes on every way out of the functions that hold one, early returns included.
  ~Derived() { keldra::wipe(this, sizeof *this); }
};

void derive(std::string_view file_key, const unsigned char *salt,
            Derived &out) {
  // A SHA-1 digest is 20 bytes, so the 48 bytes of key and IV take three chained digests, and the
  // last 12 of their 60 bytes go unused.
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt,
                 reinterpret_cast<const unsigned char *>(file_key.data()),
                 static_cast<int>(file_key.size()), 1, out.key, out.iv);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The values are the ones EVP_CipherInit_ex takes for its direction argument.
enum class Direction { decrypt = 0, encrypt = 1 };

// Runs the cipher over `in` into `out`, which is sized first and shrunk in
// place after, so that its bytes stay in one block that its owner wipes.
template <typename String>
bool run_cipher(Direction direction, const Derived &d, const unsigned char *in,
                size_t in_length, String &out) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, d.key,
                                d.iv, static_cast<int>(direction)) != 1)
    return false;
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes get a buffer of 36 and come
  // out as 32. It also keeps out[0] valid for empty input.
  out.assign(in_length + BLOCK, '\0');
  int first = 0, second = 0;
  auto *buffer = reinterpret_cast<unsigned char *>(&out[0]);
  // When decrypting, the final step fails on bad padding or on a ciphertext that is not whole
  // blocks, an empty one included.
  if (EVP_CipherUpdate(ctx.get(), buffer, &first, in,
                       static_cast<int>(in_length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), buffer + first, &second) != 1) {
    // The update may already have written plaintext, so wipe while size() still spans the whole
    // buffer; clear() alone would leave the bytes in memory.
    keldra::wipe(&out[0], out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(first + second));
  return true;
}

} // namespace

bool is_container(std::string_view bytes) {
  return bytes.size() > MAGIC_LENGTH &&
         bytes.compare(0, MAGIC_LENGTH, MAGIC) == 0;
}

std::optional<keldra::SecretString> open_container(std::string_view bytes,
                                           std::string_view file_key) {
  // Between 9 and 15 bytes can pass as a container yet lack a whole salt, which derive() would
  // read past the end.
  if (!is_container(bytes) || bytes.size() < CONTAINER_HEADER)
    return std::nullopt;
  const auto *raw = reinterpret_cast<const unsigned char *>(bytes.data());
  Derived d;
  derive(file_key, raw + MAGIC_LENGTH, d);
  keldra::SecretString text;
  if (!run_cipher(Direction::decrypt, d, raw + CONTAINER_HEADER,
                  bytes.size() - CONTAINER_HEADER, text.value()))
    return std::nullopt;
  return text;
}

std::string seal_container(std::string_view text, std::string_view file_key,
                           const unsigned char salt[SALT_LENGTH]) {
  Derived d;
  derive(file_key, salt, d);
  std::string sealed(MAGIC, MAGIC_LENGTH);
  sealed.append(reinterpret_cast<const char *>(salt), SALT_LENGTH);
  std::string body;
  run_cipher(Direction::encrypt, d,
             reinterpret_cast<const unsigned char *>(text.data()),
             text.size(), body);
  return sealed + body;
}

bool seal_container_fresh(std::string_view text, std::string_view file_key,
                          std::string &sealed) {
  unsigned char salt[SALT_LENGTH];
  // On failure `sealed` keeps what it held.
  if (RAND_bytes(salt, sizeof salt) != 1)
    return false;
  sealed = seal_container(text, file_key, salt);
  return true;
}

} // namespace keyfile
