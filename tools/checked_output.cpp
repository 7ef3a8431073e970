#include "tools/checked_output.h"

#include <cstdio>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/key_text.h"
#include "core/unique_fd.h"
#include "tools/commands.h"
#include "keyfile/backups.h"
#include "keyfile/container.h"
#include "keyfile/whole_file.h"
#include "tools/change_record.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

int refuse(const std::string &message) {
  std::fprintf(stderr, "keldra-keys: %s\n", message.c_str());
  return EXIT_REFUSED;
}

std::string user_name(unsigned int uid) {
  const struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

namespace {

bool fits(std::string_view bytes, std::string &why) {
  if (bytes.size() <= keldra::MAX_KEY_FILE_SIZE)
    return true;
  why = "the key file would be " + std::to_string(bytes.size()) +
        " bytes, over the " + std::to_string(keldra::MAX_KEY_FILE_SIZE) +
        " the server reads";
  return false;
}

bool check_at(const std::string &path, const FileKey &key,
              const keldra::KeyStore &expected, const std::string &plugin,
              std::string &why) {
  LoadSettings settings;
  settings.plugin = plugin;
  settings.filename = path;
  settings.filekey = key.setting();
  return serves_exactly(settings, expected, why);
}

// The record and the backup of a key file's change, before the rename.
int keep_track(keyfile::SafeWrite &write, std::string_view bytes,
               const keldra::KeyStore &expected,
               const keldra::KeyStore *old_keys) {
  std::string error;
  keyfile::SecretString old_bytes;
  keldra::KeyStore old_plain;
  const bool replacing = write.existing().has_value();
  if (replacing) {
    if (!keyfile::read_whole_file(write.target(), old_bytes, error))
      return refuse(error);
    // The ids of a plain file that is replaced can be told; of an encrypted
    // one only where the caller read it.
    if (old_keys == nullptr && !keyfile::is_container(old_bytes.view()) &&
        parse_key_text(old_bytes.view(), write.target(), old_plain, false))
      old_keys = &old_plain;
  }
  ChangeFacts facts;
  facts.file = write.target();
  facts.old_bytes = old_bytes.view();
  facts.new_bytes = bytes;
  facts.old_keys = old_keys;
  facts.new_keys = &expected;
  facts.created = !replacing;
  if (!record_change(facts, error))
    return refuse(error);
  if (replacing &&
      !keyfile::keep_backup(write.target(), *write.existing(),
                            change_policy().backups, error))
    return refuse(error + "; '" + write.target() + "' is unchanged");
  return EXIT_OK;
}

// Writes, under the lock that `write` holds, the temporary file, checks it
// when `expected` is given, records and backs up the change of a key file,
// and commits.
int write_locked(keyfile::SafeWrite &write, const Output &output,
                 std::string_view bytes, const FileKey *key,
                 const keldra::KeyStore *expected,
                 keyfile::Existing existing,
                 const keldra::KeyStore *old_keys = nullptr) {
  std::string error;
  std::optional<keyfile::Owner> owner;
  if (!output.owner.empty()) {
    keyfile::Owner o;
    if (!keyfile::parse_owner(output.owner, o, error))
      return refuse(error);
    owner = o;
  }
  if (!write.write(bytes, error, owner))
    return refuse(error);
  std::string why;
  if (expected != nullptr &&
      !check_at(write.temporary_path(), *key, *expected, output.plugin, why))
    return refuse(why + "; nothing was written");
  if (expected != nullptr) {
    if (const int status = keep_track(write, bytes, *expected, old_keys);
        status != EXIT_OK)
      return status;
  }
  const bool created = !write.existing().has_value();
  if (!write.commit(existing, error))
    return refuse(error);
  if (created && output.owner.empty())
    std::fprintf(stderr,
                 "keldra-keys: wrote '%s', mode 0600, owned by %s; the "
                 "server's user must own it to read it (chown USER '%s', or "
                 "--owner next time)\n",
                 write.target().c_str(), user_name(geteuid()).c_str(),
                 write.target().c_str());
  return EXIT_OK;
}

int begin(keyfile::SafeWrite &write, const Output &output) {
  std::string error;
  if (!write.begin(output.path, error))
    return refuse(error);
  for (const std::string &notice : write.notices())
    std::fprintf(stderr, "keldra-keys: %s\n", notice.c_str());
  if (write.existing() && !output.force)
    return refuse("'" + write.target() + "' exists; it is kept (--force "
                  "replaces it)");
  return EXIT_OK;
}

int to_standard_output(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? EXIT_OK : refuse("can't write the output");
}

} // namespace

int write_key_file(const Output &output, std::string_view bytes,
                   const FileKey &key, const keldra::KeyStore &expected) {
  std::string why;
  if (!fits(bytes, why))
    return refuse(why + "; nothing was written");
  if (output.path == "-") {
    // Checked from memory alone: the plaintext never touches a disk.
    keldra::UniqueFd memory(memfd_create("keldra-key-file", MFD_CLOEXEC));
    if (!memory.valid() ||
        ::write(memory.get(), bytes.data(), bytes.size()) !=
            static_cast<ssize_t>(bytes.size()))
      return refuse("can't hold the key file in memory for its check");
    if (!check_at("/proc/self/fd/" + std::to_string(memory.get()), key,
                  expected, output.plugin, why))
      return refuse(why + "; nothing was written");
    return to_standard_output(bytes);
  }
  keyfile::SafeWrite write;
  if (const int status = begin(write, output); status != EXIT_OK)
    return status;
  return write_locked(write, output, bytes, &key, &expected,
                      output.force ? keyfile::Existing::replace
                                   : keyfile::Existing::refuse);
}

int replace_key_file(keyfile::SafeWrite &write, std::string_view bytes,
                     const FileKey &key, const keldra::KeyStore &expected,
                     const std::string &plugin,
                     const keldra::KeyStore *old_keys) {
  std::string why;
  if (!fits(bytes, why))
    return refuse(why + "; '" + write.target() + "' is unchanged");
  Output output;
  output.plugin = plugin;
  return write_locked(write, output, bytes, &key, &expected,
                      keyfile::Existing::replace, old_keys);
}

int write_file_key(const Output &output, std::string_view bytes) {
  if (output.path == "-")
    return to_standard_output(bytes);
  keyfile::SafeWrite write;
  std::string error;
  if (!write.begin(output.path, error))
    return refuse(error);
  if (write.existing())
    return refuse("'" + write.target() + "' exists, and may be the file key "
                  "of an encrypted key file; generate-filekey never replaces "
                  "one (to give a key file a new file key: keldra-keys "
                  "rekey)");
  return write_locked(write, output, bytes, nullptr, nullptr,
                      keyfile::Existing::refuse);
}

} // namespace keldra_keys
