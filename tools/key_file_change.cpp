#include "tools/key_file_change.h"

#include <cstdio>

#include "keyfile/container.h"
#include "tools/checked_output.h"
#include "tools/commands.h"

namespace keldra_keys {

int begin_change(const KeyFileOptions &options, KeyFileChange &change) {
  std::string error;
  // The lock first, then the file read under it: no other keldra-keys can
  // change it between this read and the rename.
  if (!change.write.begin(options.filename, error))
    return refuse(error);
  for (const std::string &notice : change.write.notices())
    std::fprintf(stderr, "keldra-keys: %s\n", notice.c_str());
  const std::string &target = change.write.target();
  if (!change.write.existing())
    return refuse("there is no key file '" + target + "'");
  if (!read_key_file_text(target, options.filekey, change.current, error))
    return refuse(error);
  if (!change.current.encrypted && options.filekey.given())
    return refuse("'" + target + "' is not encrypted and takes no file key; "
                  "nothing was written");
  if (!parse_key_text(change.current.text.view(), target, change.keys, true))
    return refuse("'" + target + "' is not a key file the server accepts; "
                  "nothing was written");
  return EXIT_OK;
}

int finish_change(KeyFileChange &change, std::string_view text,
                  const FileKey &key, bool encrypted,
                  const std::string &plugin) {
  const std::string &target = change.write.target();
  keldra::KeyStore expected;
  if (!parse_key_text(text, target, expected, true))
    return refuse("the server would refuse the new text; '" + target +
                  "' is unchanged");
  if (!encrypted)
    return replace_key_file(change.write, text, key, expected, plugin,
                            &change.keys);
  std::string sealed;
  if (!keyfile::seal_container_fresh(text, key.key().view(), sealed))
    return refuse("the random source failed");
  return replace_key_file(change.write, sealed, key, expected, plugin,
                          &change.keys);
}

} // namespace keldra_keys
