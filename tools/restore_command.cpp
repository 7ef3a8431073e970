// restore: a numbered backup put back in its key file's place, byte for
// byte, once it is known to load and the change has been shown.
#include <cstdio>

#include "keyfile/backups.h"
#include "tools/checked_output.h"
#include "tools/commands.h"
#include "tools/key_changes.h"
#include "tools/key_file_text.h"

namespace keldra_keys {

int run_restore(const RestoreOptions &options) {
  keyfile::SafeWrite write;
  std::string error;
  if (!write.begin(options.file.filename, error))
    return refuse(error);
  const std::string &target = write.target();
  const std::string backup = keyfile::backup_path(target, options.backup);

  KeyFileText kept;
  if (!read_key_file_text(backup, options.file.filekey, kept, error))
    return refuse(error);
  keldra::KeyStore keys;
  if (!parse_key_text(kept.text.view(), backup, keys, true))
    return refuse("the server would refuse '" + backup + "'; '" + target +
                  "' is unchanged");

  // What the file serves now, where it can be read with the same file key:
  // a damaged file is what a backup is for.
  KeyFileText current;
  keldra::KeyStore current_keys;
  const bool readable =
      write.existing() &&
      read_key_file_bytes(target, current, error) &&
      open_key_file_text(target, kept.file_key.key().view(), current, error) &&
      parse_key_text(current.text.view(), target, current_keys, false);
  std::vector<std::string> lines;
  if (readable) {
    lines = describe(compare_keys(current_keys, keys));
    if (lines.empty())
      lines.push_back("the backup serves the same keys as '" + target + "'");
  } else {
    lines.push_back("'" + target + "' cannot be read with this file key; "
                    "the backup takes its place");
  }
  lines.push_back("'" + target + "' is replaced by '" + backup +
                  "' (and kept as the newest backup)");
  if (!agreed_to(lines, options.yes))
    return EXIT_REFUSED;
  const int status =
      replace_key_file(write, kept.bytes.view(), kept.file_key, keys,
                       options.file.plugin, readable ? &current_keys : nullptr);
  if (status == EXIT_OK)
    std::fprintf(stderr, "keldra-keys: restored '%s' from '%s'\n",
                 target.c_str(), backup.c_str());
  return status;
}

} // namespace keldra_keys
