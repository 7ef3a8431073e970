// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What a key file adds to the transaction of file_transaction.h: the new
// file checked through keldra.so to serve exactly the keys it should; the
// intent recorded in the audit trail, and signals that would end the
// process held from there to the outcome's record; the plain backups sealed
// when a plain file becomes an encrypted one; the old file kept as a new
// numbered backup; and, once the new file is in place, the outcome recorded,
// a plain file that a container replaced overwritten where no name is left
// to it, and the oldest backups pruned. What a change made before it was
// given up is taken back, its record saying why.
#ifndef KELDRA_TOOLS_CHANGE_KEY_FILE_STEPS_H
#define KELDRA_TOOLS_CHANGE_KEY_FILE_STEPS_H

#include <optional>
#include <string>
#include <vector>

#include "core/key_store.h"
#include "safefile/numbered_backups.h"
#include "safefile/signal_cleanup.h"
#include "tools/change/change_context.h"
#include "tools/change/file_transaction.h"
#include "tools/filekey/file_key_sources.h"
#include "tools/keytext/plugin_verdict.h"
#include "tools/text/notices.h"

namespace keldra_keys {

struct KeyFilePlan {
  // Checked through keldra.so under `key` (none for a plain file) to serve
  // exactly `expected`.
  const FileKey *key = nullptr;
  const keldra::KeyStore *expected = nullptr;
  const keldra::KeyStore *old_keys = nullptr; // where known
  std::string plugin;
  std::string algorithm = DEFAULT_ALGORITHM;
  // When a plain key file becomes an encrypted one: the file key that its
  // plain backups are sealed under, so that no plain copy remains.
  const FileKey *seal_plain_backups = nullptr;
  // A backup that pruning leaves, kept besides the newest: the one a
  // restore came from, so that a retry finds it.
  std::string spare_backup;
};

class KeyFileSteps : public TransactionSteps {
public:
  KeyFileSteps(const FileTransaction &file, const KeyFilePlan &plan,
               ChangeContext &context, const Notices &notices)
      : file_(file), plan_(plan), context_(context), notices_(notices) {}

  bool check(const std::string &staged_path, std::string &why) override;
  bool before_commit(std::string_view bytes, std::string &why) override;
  bool keep_old_versions(std::string &why) override;
  std::string rolled_back(const std::string &why) override;
  void unsynced(const std::string &why) override;
  void replaced_meanwhile() override;
  void committed() override;

  // Whether plain backups were sealed under a new file key, the change
  // made or not: something relies on that file key then.
  bool sealed_backups() const { return !sealed_.empty(); }

private:
  bool plain_to_sealed() const;
  void record(ChangeEnd end, const std::string &reason);
  void zero_replaced_plain_file();
  void prune();

  const FileTransaction &file_;
  const KeyFilePlan &plan_;
  ChangeContext &context_;
  const Notices &notices_;
  std::string record_; // the change's id in the audit trail
  std::optional<safefile::EndingSignalsHeld> held_;
  std::vector<std::string> sealed_;
  safefile::KeptBackup backup_;
  // A plain file is replaced by a container: its keys must not stay in the
  // blocks it frees.
  bool replaces_plain_ = false;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_KEY_FILE_STEPS_H
