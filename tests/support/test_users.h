// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Users of the machine for the tests to hand files and folders to: the
// server's user (keldra-test-server) and an unrelated local user
// (keldra-test-stranger), names no real account has. They are made once,
// before any test, by the suite's fixture (make_test_users.sh, when the
// suite runs as root from scripts/test or CI); a test never makes them. A
// test that needs them is skipped, with the reason, where they are not
// there or the tests do not run as root.
#ifndef KELDRA_TESTS_SUPPORT_TEST_USERS_H
#define KELDRA_TESTS_SUPPORT_TEST_USERS_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace keldra_test {

constexpr char SERVER_USER[] = "keldra-test-server";
constexpr char STRANGER_USER[] = "keldra-test-stranger";

struct TestUser {
  std::string name;
  uid_t uid;
  gid_t gid;
  // The prefix that runs a command as this user.
  std::string as() const;
};

// The user `name` as the machine knows it; nothing where there is none.
std::optional<TestUser> test_user(const std::string &name);

// Why a test that hands files to the test users cannot run here (not root,
// or the users are not there), or empty when it can.
std::string test_users_missing();

// Gives the file or folder at `path` to the user, without following a link.
void give(const std::string &path, const TestUser &user);

} // namespace keldra_test

// Skips the test unless the two users can be had; binds `srv` and `mal`.
#define KELDRA_NEED_USERS(srv, mal)                                           \
  if (const std::string why = ::keldra_test::test_users_missing();             \
      !why.empty())                                                            \
    GTEST_SKIP() << why;                                                       \
  const auto srv##_user = ::keldra_test::test_user(::keldra_test::SERVER_USER); \
  const auto mal##_user =                                                      \
      ::keldra_test::test_user(::keldra_test::STRANGER_USER);                  \
  if (!srv##_user || !mal##_user)                                              \
    GTEST_SKIP() << ::keldra_test::test_users_missing();                       \
  const ::keldra_test::TestUser &srv = *srv##_user;                            \
  const ::keldra_test::TestUser &mal = *mal##_user

#endif // KELDRA_TESTS_SUPPORT_TEST_USERS_H
