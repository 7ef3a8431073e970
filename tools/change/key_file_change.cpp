// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/key_file_change.h"

#include "core/text_block.h"
#include "keyfile/container.h"
#include "tools/change/key_file_steps.h"

namespace keldra_keys {

namespace {

// The file read under the lock, opened with its file key and parsed.
Outcome read_current(const KeyFileOptions &options, KeyFileChange &change,
                     const Notices &notices) {
  const std::string &name = change.file.name();
  // Changes need a file to start from, so an empty name counts as misuse here, not as a refusal.
  if (!change.file.exists())
    return Outcome::misused("there is no key file '" + name + "'");
  KeyFileText &current = change.current;
  std::string error;
  // Read through the descriptor the transaction opened, not by name again: the text parsed here
  // then comes from the same file that is later copied as the backup.
  if (!read_key_file_fd(change.file.existing_fd(), name, current, error))
    return Outcome::refused(error);
  if (current.too_large)
    return Outcome::refused(too_large_message(current) +
                            "; nothing was written");
  if (!current.encrypted && options.filekey.given())
    return Outcome::refused("'" + name + "' is not encrypted and takes no "
                            "file key; nothing was written");
  const FileKeyRequest request{
      "'" + name + "'",
      current.encrypted ? WhenNotGiven::ask : WhenNotGiven::none};
  if (!obtain_file_key(options.filekey, request, current.file_key, error,
                       notices))
    return Outcome::refused_as(current.file_key.usage_error(), error);
  if (!open_key_file_text(current.file_key.key().view(), current, error))
    return Outcome::refused(error);
  // The keys land in change.keys, which finish_change() hands on as the old keys for the record.
  // The reports go out before the verdict is tested, so a refusal comes with its reasons.
  const ParsedKeys parsed =
      parse_key_text(current.text.view(), name, change.keys);
  notices.reports(parsed.reports);
  if (!parsed.accepted)
    return Outcome::refused("'" + name + "' is not a key file the server "
                            "accepts; nothing was written");
  return Outcome::done();
}

} // namespace

Outcome begin_change(const KeyFileOptions &options, KeyFileChange &change,
                     const Notices &notices) {
  // The lock first, then the file read under it: no other keldra-keys can
  // change it between this read and the rename.
  if (Outcome begun = change.file.begin(options.filename, notices,
                                        FileTransaction::KEY_FILE_LIMIT);
      !begun.ok())
    return begun;
  return read_current(options, change, notices);
}

Outcome begin_change_locked(safefile::PathSpot spot, safefile::FolderLock lock,
                            const KeyFileOptions &options,
                            KeyFileChange &change, const Notices &notices) {
  // Both are handed over, not borrowed: spot and lock are moved from here on, so nothing below may
  // use them.
  if (Outcome begun =
          change.file.begin_locked(std::move(spot), std::move(lock), notices,
                                   FileTransaction::KEY_FILE_LIMIT);
      !begun.ok())
    return begun;
  return read_current(options, change, notices);
}

NewKeyText as_before(const KeyFileChange &change, std::string_view text) {
  // The result only borrows: `text` is a view and the key a pointer into `change`, so both must
  // outlive finish_change(). `keys` stays null, which makes finish_change() parse the text.
  return NewKeyText{text, &change.current.file_key,
                    change.current.encrypted ? Sealing::sealed
                                             : Sealing::plain};
}

Outcome finish_change(KeyFileChange &change, const NewKeyText &next,
                      const KeyFileOptions &options, ChangeContext &context,
                      const Notices &notices) {
  const std::string &name = change.file.name();
  // Declared out here because `expected` may point at it until install() has returned.
  keldra::KeyStore parsed_keys;
  const keldra::KeyStore *expected = next.keys;
  if (expected == nullptr) {
    const ParsedKeys parsed = parse_key_text(next.text, name, parsed_keys);
    notices.reports(parsed.reports);
    if (!parsed.accepted)
      return Outcome::refused("the server would refuse the new text; '" +
                              name + "' is unchanged");
    expected = &parsed_keys;
  }
  const bool sealed = next.sealing == Sealing::sealed;
  std::string bytes_sealed;
  // Sealing dereferences next.key, so a sealed text must come with one.
  if (sealed && !keyfile::seal_container_fresh(
                    next.text, next.key->key().view(), bytes_sealed))
    return Outcome::refused("the random source failed; '" + name +
                            "' is unchanged");
  const std::string_view bytes =
      sealed ? std::string_view(bytes_sealed) : next.text;
  std::string why;
  // Measured on the bytes to be installed: for a sealed file that is the container, not the text
  // inside it.
  if (!fits_the_server(bytes, why))
    return Outcome::refused(why + "; '" + name + "' is unchanged");
  InstallPlan plan;
  plan.bytes = bytes;
  plan.replace = true;
  KeyFilePlan key_plan;
  key_plan.key = next.key;
  key_plan.expected = expected;
  // before_commit() can parse old keys itself only from a plain file; for a container the record
  // depends on these.
  key_plan.old_keys = &change.keys;
  key_plan.plugin = options.plugin;
  key_plan.algorithm = options.algorithm;
  // Set for plain to sealed alone. From sealed to sealed, or plain to plain, it stays unset, and
  // keep_old_versions() backs up the old file as it is.
  if (sealed && !change.current.encrypted)
    key_plan.seal_plain_backups = next.key;
  KeyFileSteps steps(change.file, key_plan, context, notices);
  const Outcome installed = change.file.install(plan, &steps, notices);
  // Copied whether or not install() succeeded: a rollback drops the new backup but does not unseal
  // older ones already sealed, so the caller must hear of them after a failure too.
  change.sealed_backups = steps.sealed_backups();
  return installed;
}

} // namespace keldra_keys
