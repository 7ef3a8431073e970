// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// encrypt and decrypt: the salted AES-256-CBC container the plugin reads.
#include <unistd.h>

#include "core/text_block.h"
#include "keyfile/container.h"
#include "keyfile/whole_file.h"
#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_file_text.h"

namespace keldra_keys {

namespace {

std::string name_of_input(const std::string &in) {
  return in == "-" ? "standard input" : "'" + in + "'";
}

// Below this the file key is weak against guessing: the container's key is
// derived from it by one SHA-1 pass.
constexpr size_t STRONG_FILE_KEY = 20;

// The input's bytes: a regular file, or the person's own stream for "-",
// /dev/stdin or /dev/fd/N.
bool read_input(const std::string &in, keyfile::SecretString &bytes,
                std::string &error) {
  // A little over the largest key file, to say it is too large.
  const size_t limit = keldra::MAX_KEY_FILE_SIZE + 1;
  const int fd = descriptor_named(in);
  return fd >= 0 ? keyfile::read_whole_fd(fd, name_of_input(in), bytes, error,
                                          limit)
                 : keyfile::read_whole_file(in, bytes, error, limit);
}

} // namespace

int run_encrypt(const CryptOptions &options) {
  keyfile::SecretString text;
  std::string error;
  if (!read_input(options.in, text, error))
    return refuse(error);
  if (keyfile::is_container(text.view()))
    return refuse(name_of_input(options.in) + " is encrypted already; the "
                  "server would not read it encrypted twice. Nothing was "
                  "written");
  // The text must be a key file the server accepts before it is sealed.
  keldra::KeyStore expected;
  if (!parse_key_text(text.view(), options.in, expected, true))
    return refuse(name_of_input(options.in) + " is not a key file the server "
                  "accepts; nothing was written");

  FileKey key;
  if (!obtain_file_key(options.filekey, "the new " + options.out, true, true,
                       key, error))
    return refuse(error);
  if (key.empty())
    say_warning("the file key is empty");
  else if (key.key().view().size() < STRONG_FILE_KEY)
    say_warning("the file key is " + std::to_string(key.key().view().size()) +
                " bytes; with fewer than " + std::to_string(STRONG_FILE_KEY) +
                " it can be guessed (generate-filekey makes a strong one)");
  std::string sealed;
  if (!keyfile::seal_container_fresh(text.view(), key.key().view(), sealed))
    return refuse("the random source failed");
  Output output{options.out, options.force, options.owner, options.plugin};
  return write_key_file(output, sealed, key, expected);
}

int run_decrypt(const CryptOptions &options) {
  keyfile::SecretString bytes;
  std::string error;
  if (!read_input(options.in, bytes, error))
    return refuse(error);
  if (!keyfile::is_container(bytes.view()))
    return refuse(name_of_input(options.in) + " is not an encrypted key file");
  if (options.out == "-" && isatty(STDOUT_FILENO) && !options.to_terminal)
    return refuse("the decrypted keys would be shown on the terminal; give "
                  "--out a file, send the output elsewhere, or ask for it "
                  "with --to-terminal");
  FileKey key;
  if (!obtain_file_key(options.filekey, name_of_input(options.in), true,
                       false, key, error))
    return refuse(error);
  auto text = keyfile::open_container(bytes.view(), key.key().view());
  if (!text)
    return refuse("can't decrypt " + name_of_input(options.in) +
                  ": wrong file key?");
  keldra::KeyStore expected;
  if (!parse_key_text(text->view(), options.in, expected, true))
    return refuse("the decrypted text is not a key file the server accepts; "
                  "nothing was written");
  Output output{options.out, options.force, options.owner, options.plugin};
  return write_key_file(output, text->view(), FileKey(), expected);
}

} // namespace keldra_keys
