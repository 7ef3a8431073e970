// rekey and remove: changes that can make data unreadable, so each says what
// it does first and goes on only on a yes.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/file_key.h"
#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_changes.h"
#include "tools/key_file_change.h"
#include "tools/key_lines.h"
#include "tools/key_text.h"

namespace keldra_keys {

namespace {

// The "FILE:" path of a new file key that does not exist yet, or empty.
std::string new_file_key_path(const FileKeySource &source) {
  std::string path;
  if (keyfile::names_file_key_file(source.filekey))
    path = source.filekey.substr(5);
  else if (!source.file.empty() && source.file != "-")
    path = source.file;
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) != 0 ? path : "";
}

} // namespace

int run_rekey(const RekeyOptions &options) {
  if (options.to_plain && options.new_filekey.given())
    return refuse("--to-plain takes no new file key");
  if (!options.to_plain && !options.new_filekey.given())
    return refuse("give the new file key (--new-filekey, --new-filekey-file "
                  "or --new-filekey-fd), or --to-plain");

  // A new file-key file is made first, and removed again if the key file
  // is not changed: the key file is never left under a key nobody has.
  const std::string made = new_file_key_path(options.new_filekey);
  struct RemoveUnlessKept {
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!path.empty() && !keep)
        unlink(path.c_str());
    }
  } made_key{made};
  if (!made.empty()) {
    keyfile::SecretString hex;
    if (!random_hex(32, hex))
      return refuse("the random source failed");
    hex.value() += '\n';
    Output output{made, false, options.owner, ""};
    if (write_file_key(output, hex.view()) != EXIT_OK)
      return EXIT_REFUSED;
    std::fprintf(stderr, "keldra-keys: made a new file key in '%s'\n",
                 made.c_str());
  }
  FileKey new_key;
  std::string error;
  if (!options.to_plain &&
      !obtain_file_key(options.new_filekey, "the new key file", true, true,
                       new_key, error))
    return refuse(error);

  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.write.target();
  const bool was_encrypted = change.current.encrypted;
  if (!options.to_plain && was_encrypted &&
      new_key.key().view() == change.current.file_key.key().view())
    return refuse("the new file key is the old one; nothing was written");
  if (options.to_plain && !was_encrypted)
    return refuse("'" + target + "' is plain already");

  const std::string warning =
      options.to_plain
          ? "'" + target + "' will hold its keys in the clear; the server's "
                           "filekey setting must then be empty"
          : "after this, only the new file key opens '" + target + "'" +
                (was_encrypted ? ", not the old one" : "") +
                "; the server's filekey setting must name it before the "
                "server starts again";
  if (!agreed_to({warning}, options.yes))
    return EXIT_REFUSED;
  const int status =
      finish_change(change, change.current.text.view(), new_key,
                    !options.to_plain, options.file.plugin);
  if (status == EXIT_OK) {
    made_key.keep = true;
    std::fprintf(stderr, "keldra-keys: '%s' is %s\n", target.c_str(),
                 options.to_plain ? "plain now"
                                  : "encrypted under the new file key");
  }
  return status;
}

int run_remove(const RemoveOptions &options) {
  if (options.id == keldra::SYSTEM_KEY_ID)
    return refuse("key 1 is the system key, which the server needs to start; "
                  "it is never removed");
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.write.target();
  if (!change.keys.is_present(options.id))
    return refuse("'" + target + "' has no key " + std::to_string(options.id));
  // Every line of the id goes: with only the last gone, an earlier one
  // would win again.
  const keyfile::SecretString text =
      without_key(change.current.text.view(), options.id);
  if (!agreed_to({"data encrypted under key " + std::to_string(options.id) +
                  " can never be read again once the key is removed from '" +
                  target + "'"},
                 options.yes))
    return EXIT_REFUSED;
  const int status =
      finish_change(change, text.view(), change.current.file_key,
                    change.current.encrypted, options.file.plugin);
  if (status == EXIT_OK)
    std::fprintf(stderr, "keldra-keys: removed key %u from '%s'\n", options.id,
                 target.c_str());
  return status;
}

} // namespace keldra_keys
