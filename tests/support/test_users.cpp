// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/test_users.h"

#include <pwd.h>
#include <unistd.h>

#include "tests/support/harness.h"

namespace keldra_test {

// Root's supplementary groups would otherwise stay with the command and could still open files to
// it. For uid and gid 1001 this gives "setpriv --reuid=1001 --regid=1001 --clear-groups".
std::string TestUser::as() const {
  return "setpriv --reuid=" + std::to_string(uid) +
         " --regid=" + std::to_string(gid) + " --clear-groups";
}

std::optional<TestUser> test_user(const std::string &name) {
  // getpwnam's record may be overwritten by the next lookup, so the ids are copied out at once.
  if (const struct passwd *pw = getpwnam(name.c_str()))
    return TestUser{name, pw->pw_uid, pw->pw_gid};
  return std::nullopt;
}

std::string test_users_missing() {
  if (geteuid() != 0)
    return "needs root, to hand files to the test users";
  for (const char *name : {SERVER_USER, STRANGER_USER})
    if (!test_user(name))
      return std::string("needs the test user ") + name +
             ", which is not on this machine (scripts/test makes the test "
             "users, as root, before the first test)";
  return "";
}

// A failure is recorded without ending the test, which goes on with the old owner.
void give(const std::string &path, const TestUser &user) {
  if (lchown(path.c_str(), user.uid, user.gid) != 0)
    ADD_FAILURE() << "can't give " << path << " to " << user.name;
}

} // namespace keldra_test
