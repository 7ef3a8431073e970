// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Users and groups by name, for messages and for the --owner of a new file.
#ifndef KELDRA_KEYFILE_OWNERS_H
#define KELDRA_KEYFILE_OWNERS_H

#include <sys/types.h>

#include <string>

namespace keyfile {

// An owner for a new file: a user and a group.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// "USER", "USER:" or "USER:GROUP", or the numbers of ones that exist; false
// with a message for a name or number that names no user or group, or a
// number out of range. USER alone, as USER:, means the user's login group
// too: a file for the server's user is the server's group's, not the
// group of whoever made it.
bool parse_owner(const std::string &text, Owner &owner, std::string &error);

// Whether the caller may give a file it owns the group `gid`: root, or a
// member of it.
bool may_give_group(gid_t gid);

// The name of user `uid`, or its number where it has none.
std::string user_name(uid_t uid);
// The name of group `gid`, or its number where it has none.
std::string group_name(gid_t gid);
// "srv:srv", by name where there are names.
std::string owner_name(uid_t uid, gid_t gid);

} // namespace keyfile

#endif // KELDRA_KEYFILE_OWNERS_H
