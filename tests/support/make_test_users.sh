#!/bin/sh
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# The suite's fixture: makes the test users (the server's user and a
# stranger, names no real account has) once, before any test that needs
# them, when the run asks for it (KELDRA_TEST_USERS=make, as scripts/test
# and CI do) and runs as root. Anywhere else, a Debian build among them, it
# makes none and says why; the tests that need them then skip.
set -eu
if [ "${KELDRA_TEST_USERS:-}" != make ]; then
  echo "making no test users: this run did not ask for them (KELDRA_TEST_USERS=make)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "making no test users: not root"
  exit 0
fi
for user in keldra-test-server keldra-test-stranger; do
  # Another suite run at the same moment may hold the lock of the user
  # database, or make the same user first: tried again for a while.
  tries=0
  until getent passwd "$user" >/dev/null; do
    if said=$(useradd --system --no-create-home --home-dir /nonexistent \
                --shell /usr/sbin/nologin "$user" 2>&1); then
      echo "test user $user: made"
      break
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
      echo "can't make the test user $user: $said" >&2
      exit 1
    fi
    sleep 1
  done
  getent passwd "$user"
done
