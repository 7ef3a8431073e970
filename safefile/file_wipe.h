// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Plaintext that must not outlive a command: files overwritten with zeros
// before their names go. Every function here makes system calls only, so a
// signal handler may use them too.
#ifndef KELDRA_SAFEFILE_FILE_WIPE_H
#define KELDRA_SAFEFILE_FILE_WIPE_H

#include <sys/stat.h>

namespace safefile {

// Overwrites the whole of the regular file open as `fd` with zeros, and
// syncs it. False when it is no regular file or a write failed.
bool zero_through(int fd);

// Zeros the regular file open as `fd` once no name is left to it, so that
// the blocks it frees keep none of it; a name that still holds it (a hard
// link) keeps it whole. A descriptor opened to read is opened again, for
// writing, through itself. False only where it was to be zeroed and could
// not be, with errno saying why.
bool zero_once_nameless(int fd);

// Zeros and removes `name` in the folder `folder_fd`: only a regular file
// with no other name, never through a link, and, given `expected`, only the
// very file it describes; anything else is left. True when it was removed.
bool wipe_and_remove(int folder_fd, const char *name,
                     const struct stat *expected = nullptr);

// Zeros and removes every file in the folder `name` of `parent_fd`, an
// editor's extras included, and then the folder itself. True when the
// folder is gone.
bool wipe_folder(int parent_fd, const char *name);

} // namespace safefile

#endif // KELDRA_SAFEFILE_FILE_WIPE_H
