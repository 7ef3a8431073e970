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

// The input's bytes, at most what the server reads: a regular file, or the
// person's own stream for "-", /dev/stdin or /dev/fd/N. The exit status, a
// refusal said: a name that names nothing, or standard input that is also
// to give the file key, is a usage error.
int read_input(const CryptOptions &options, keyfile::SecretString &bytes) {
  const std::string &in = options.in;
  const int fd = descriptor_named(in);
  if (fd == STDIN_FILENO && options.filekey.reads_standard_input())
    return misused("--in " + in + " and the file key both name standard "
                   "input, which can give only one of them; give the file key "
                   "another way (--filekey-file FILE, or --filekey-fd 3 with "
                   "3< FILE)");
  std::string error;
  bool missing = false;
  const bool read =
      fd >= 0 ? keyfile::read_whole_fd(fd, name_of_input(in), bytes, error,
                                       keldra::MAX_KEY_FILE_SIZE)
              : keyfile::read_whole_file(in, bytes, error,
                                         keldra::MAX_KEY_FILE_SIZE, &missing);
  if (!read)
    return refuse_as(missing, error + "; nothing was written");
  if (bytes.view().empty())
    return refuse(name_of_input(in) + " is empty: there is no key file in it; "
                  "nothing was written");
  return EXIT_OK;
}

} // namespace

int run_encrypt(const CryptOptions &options) {
  keyfile::SecretString text;
  std::string error;
  if (const int status = read_input(options, text); status != EXIT_OK)
    return status;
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
    return refuse_as(key.usage_error(), error);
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
  if (const int status = read_input(options, bytes); status != EXIT_OK)
    return status;
  if (!keyfile::is_container(bytes.view()))
    return refuse(name_of_input(options.in) + " is not an encrypted key file");
  if (options.out == "-" && isatty(STDOUT_FILENO) && !options.to_terminal)
    return refuse("the decrypted keys would be shown on the terminal; give "
                  "--out a file, send the output elsewhere, or ask for it "
                  "with --to-terminal");
  FileKey key;
  if (!obtain_file_key(options.filekey, name_of_input(options.in), true,
                       false, key, error))
    return refuse_as(key.usage_error(), error);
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
