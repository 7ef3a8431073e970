// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/sealed_credentials.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/harness.h"

namespace keldra_test {

// Drives systemd-creds through the shell, with the host key chosen by an environment variable.
// Child processes inherit that variable, so use_test_host_key has to run before unsealed for both
// to use the same key. It also seals a trial credential, since an installed tool may still be
// unable to seal.
std::string use_test_host_key(const std::string &secret_path) {
  setenv("SYSTEMD_CREDENTIAL_SECRET", secret_path.c_str(), 1);
  if (run("command -v systemd-creds >/dev/null 2>&1") != 0)
    return "systemd-creds is not installed";
  if (run("printf probe | systemd-creds encrypt --name=probe - - "
          ">/dev/null 2>&1") != 0)
    return "systemd-creds cannot seal a credential here (it needs root, or a "
           "readable host key)";
  return "";
}

std::string unsealed(const std::string &sealed, const std::string &name) {
  char in[] = "/tmp/keldra-test-sealed-XXXXXX";
  const int fd = mkstemp(in);
  if (fd < 0)
    return "";
  const bool written =
      ::write(fd, sealed.data(), sealed.size()) ==
      static_cast<ssize_t>(sealed.size());
  close(fd);
  // The plain bytes come back through a pipe: no file holds them.
  std::string plain;
  // After a short write p stays null, so the tool is not run and the result is empty.
  if (FILE *p = written ? popen(("systemd-creds decrypt --name='" + name +
                                 "' - - < '" + in + "' 2>/dev/null")
                                    .c_str(),
                                "r")
                        : nullptr) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
      plain.append(buffer, n);
    // Drops any output that came before the tool failed.
    if (pclose(p) != 0)
      plain.clear();
  }
  unlink(in);
  return plain;
}

} // namespace keldra_test
