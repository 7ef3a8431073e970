// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "keyfile/owners.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace keyfile {

namespace {

// A decimal id that fits in an id_t; -1 is no id, whatever the width.
bool id_number(const std::string &text, unsigned long &value) {
  // Ten digits are enough for the largest 32-bit id. Allowing digits alone keeps out the sign and
  // leading spaces that strtoul would accept.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // strtoul reports overflow only through errno, so an old value must not linger; ten digits can
  // overflow where long is 32 bits.
  errno = 0;
  value = std::strtoul(text.c_str(), nullptr, 10);
  // 4294967294 passes, but 4294967295 is (uid_t)-1, which chown takes as "leave unchanged".
  return errno == 0 && value < 0xFFFFFFFFul;
}

} // namespace

// `owner.uid` is set before the group is looked up, so on false `owner` may be half filled.
bool parse_owner(const std::string &text, Owner &owner, std::string &error) {
  const size_t colon = text.find(':');
  const std::string user = text.substr(0, colon);
  const std::string group =
      colon == std::string::npos ? "" : text.substr(colon + 1);
  unsigned long id = 0;
  // The name is tried before the number: a user named "1000" wins over uid 1000.
  if (const struct passwd *pw = getpwnam(user.c_str())) {
    owner.uid = pw->pw_uid;
  } else if (id_number(user, id) && getpwuid(static_cast<uid_t>(id))) {
    owner.uid = static_cast<uid_t>(id);
  } else {
    error = "there is no user '" + user + "'";
    return false;
  }
  if (group.empty()) { // "USER:", as chown(1) takes it: the user's own group
    const struct passwd *pw = getpwuid(owner.uid);
    if (pw == nullptr) {
      error = "cannot learn the group of user '" + user + "'";
      return false;
    }
    owner.gid = pw->pw_gid;
    return true;
  }
  if (const struct group *gr = getgrnam(group.c_str())) {
    owner.gid = gr->gr_gid;
  } else if (id_number(group, id) && getgrgid(static_cast<gid_t>(id))) {
    owner.gid = static_cast<gid_t>(id);
  } else {
    error = "there is no group '" + group + "'";
    return false;
  }
  return true;
}

bool may_give_group(gid_t gid) {
  if (geteuid() == 0 || gid == getegid())
    return true;
  // A size of 0 asks only for the count.
  const int count = getgroups(0, nullptr);
  if (count <= 0)
    return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  // `got` may be below `count`, so the search ends there; -1 must be caught before it offsets the
  // iterator.
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) !=
                        groups.begin() + got;
}

std::string user_name(uid_t uid) {
  const struct passwd *pw = getpwuid(uid);
  // Returned as a string of its own, since a later lookup may overwrite what `pw` points to.
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const struct group *gr = getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

std::string owner_name(uid_t uid, gid_t gid) {
  return user_name(uid) + ":" + group_name(gid);
}

} // namespace keyfile
