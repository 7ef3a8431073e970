// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// When a plain key file becomes an encrypted one, its plain backups are
// sealed too, each in its own place under its own name: no plain copy of the
// keys remains beside the encrypted file.
#ifndef KELDRA_KEYFILE_PLAIN_BACKUP_SEALING_H
#define KELDRA_KEYFILE_PLAIN_BACKUP_SEALING_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "safefile/path_walk.h"

namespace keyfile {

// Seals every usable backup of the key file at `spot` (of `owner`'s) that is
// plain under `file_key`, whole or not at all. The names sealed go in
// `sealed`, those sealed before a failure among them. False with a message
// at the first that failed.
bool seal_plain_backups(const safefile::PathSpot &spot, uid_t owner,
                        std::string_view file_key,
                        std::vector<std::string> &sealed, std::string &error);

} // namespace keyfile

#endif // KELDRA_KEYFILE_PLAIN_BACKUP_SEALING_H
