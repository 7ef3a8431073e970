// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Users of the machine for the tests to hand files and folders to: the
// server's user ("keldra-srv") and an unrelated local user ("keldra-mal"),
// made with useradd the first time a test asks, as root. A test that needs
// them is skipped, with a message, where they cannot be made.
#ifndef KELDRA_TESTS_SUPPORT_TEST_USERS_H
#define KELDRA_TESTS_SUPPORT_TEST_USERS_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace keldra_test {

struct TestUser {
  std::string name;
  uid_t uid;
  gid_t gid;
  // The prefix that runs a command as this user.
  std::string as() const;
};

// The user `name`, made if it is missing; nothing where that is impossible
// (not root, or no useradd).
std::optional<TestUser> test_user(const std::string &name);

// Gives the file or folder at `path` to the user, without following a link.
void give(const std::string &path, const TestUser &user);

} // namespace keldra_test

// Skips the test unless the two users can be had; binds `srv` and `mal`.
#define KELDRA_NEED_USERS(srv, mal)                                           \
  const auto srv##_user = ::keldra_test::test_user("keldra-srv");              \
  const auto mal##_user = ::keldra_test::test_user("keldra-mal");              \
  if (!srv##_user || !mal##_user)                                              \
    GTEST_SKIP() << "needs root and useradd for a server user and a stranger"; \
  const ::keldra_test::TestUser &srv = *srv##_user;                            \
  const ::keldra_test::TestUser &mal = *mal##_user

#endif // KELDRA_TESTS_SUPPORT_TEST_USERS_H
