// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// systemd encrypted credentials for the tests: sealed and opened by the
// real systemd-creds, under a host key of the test's own (named by
// SYSTEMD_CREDENTIAL_SECRET) rather than the machine's.
#ifndef KELDRA_TESTS_SUPPORT_SEALED_CREDENTIALS_H
#define KELDRA_TESTS_SUPPORT_SEALED_CREDENTIALS_H

#include <string>

namespace keldra_test {

// Makes the tool, and every program the test runs, seal and open
// credentials with the host key at `secret_path` (made on first use). Empty
// when systemd-creds can do so here; else why not.
std::string use_test_host_key(const std::string &secret_path);

// The plain bytes of the credential `sealed` under `name`; empty when it
// does not open.
std::string unsealed(const std::string &sealed,
                     const std::string &name = "keldra.filekey");

} // namespace keldra_test

#endif // KELDRA_TESTS_SUPPORT_SEALED_CREDENTIALS_H
