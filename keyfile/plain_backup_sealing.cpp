// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/plain_backup_sealing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/secret_string.h"
#include "keyfile/container.h"
#include "safefile/file_wipe.h"
#include "safefile/numbered_backups.h"
#include "safefile/whole_file.h"

namespace keyfile {

// Turns the plain backups of one key file into encrypted ones in place: each is read through a
// descriptor, sealed under `file_key`, swapped in under its old name, and its old bytes are then
// zeroed through that same descriptor. The work stops at the first failure, so backups already
// done stay sealed and listed in `sealed`, while later ones are not touched.
bool seal_plain_backups(const safefile::PathSpot &spot, uid_t owner,
                        std::string_view file_key,
                        std::vector<std::string> &sealed, std::string &error) {
  std::vector<safefile::Backup> backups;
  safefile::Error why;
  if (!safefile::list_backups(spot, owner, backups, why)) {
    error = "can't seal the plain backups of '" + spot.given + "': " +
            why.message;
    return false;
  }
  for (const safefile::Backup &b : backups) {
    if (!b.problem.empty())
      continue;
    safefile::PathSpot at = safefile::beside(spot, b.name);
    keldra::UniqueFd fd(-1);
    struct stat st {};
    keldra::SecretString bytes;
    // Opened for writing too, since this descriptor is the only way left to overwrite the old
    // bytes once the name leads to the sealed file.
    if (!safefile::open_in_spot(at, O_RDWR, fd, st, why) ||
        !safefile::read_whole_fd(fd.get(), "'" + at.given + "'", bytes, why)) {
      error = why.message;
      return false;
    }
    // A backup that is a container already is passed over, so a run repeated after a failure goes
    // on with those still plain.
    if (is_container(bytes.view()))
      continue;
    std::string sealed_bytes;
    if (!seal_container_fresh(bytes.view(), file_key, sealed_bytes)) {
      error = "the random source failed";
      return false;
    }
    bool replaced = false;
    const bool synced = safefile::replace_backup(spot, b.name, sealed_bytes,
                                                 st, replaced, why);
    if (replaced)
      sealed.push_back(b.name); // sealed, on disk or not yet
    if (!synced) {
      error = why.message;
      return false;
    }
    // The plain version, now without a name on disk, is overwritten too,
    // unless some other name still holds it.
    safefile::zero_once_nameless(fd.get());
  }
  return true;
}

} // namespace keyfile
