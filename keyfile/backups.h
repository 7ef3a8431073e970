// Numbered backups of a key file, kept beside it: NAME.1 the newest, up to
// NAME.N. A backup is the replaced file itself, whole, with its owner, group
// and mode, so it loads as the file did.
#ifndef KELDRA_KEYFILE_BACKUPS_H
#define KELDRA_KEYFILE_BACKUPS_H

#include <sys/stat.h>

#include <string>

namespace keyfile {

// NAME.n
std::string backup_path(const std::string &target, unsigned int n);

// Shifts NAME.1 .. NAME.(count-1) up by one (the oldest beyond `count`
// goes) and makes the file now at `target` the new NAME.1. Called under the
// folder's lock, before the target is replaced. Nothing is kept for a count
// of 0. False with a message.
bool keep_backup(const std::string &target, const struct stat &st,
                 unsigned int count, std::string &error);

// How many backups NAME.1, NAME.2, ... there are, without a gap.
unsigned int count_backups(const std::string &target);

} // namespace keyfile

#endif // KELDRA_KEYFILE_BACKUPS_H
