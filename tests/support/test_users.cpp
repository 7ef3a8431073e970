// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/test_users.h"

#include <pwd.h>
#include <unistd.h>

#include "tests/support/harness.h"

namespace keldra_test {

std::string TestUser::as() const {
  return "setpriv --reuid=" + std::to_string(uid) +
         " --regid=" + std::to_string(gid) + " --clear-groups";
}

std::optional<TestUser> test_user(const std::string &name) {
  if (geteuid() != 0)
    return std::nullopt;
  auto lookup = [&]() -> std::optional<TestUser> {
    if (const struct passwd *pw = getpwnam(name.c_str()))
      return TestUser{name, pw->pw_uid, pw->pw_gid};
    return std::nullopt;
  };
  if (auto user = lookup())
    return user;
  // Suites run at once may race to make it: whoever loses finds it made.
  run("useradd --system --no-create-home --shell /usr/sbin/nologin '" + name +
      "' >/dev/null 2>&1");
  return lookup();
}

void give(const std::string &path, const TestUser &user) {
  if (lchown(path.c_str(), user.uid, user.gid) != 0)
    ADD_FAILURE() << "can't give " << path << " to " << user.name;
}

} // namespace keldra_test
