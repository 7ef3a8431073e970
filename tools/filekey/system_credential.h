// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A file key kept as a systemd encrypted credential: sealed by
// `systemd-creds encrypt` (with the machine's TPM2 where there is one, else
// with the host's credential key, which only root can read), opened by
// `systemd-creds decrypt`, and loaded by a service's
// LoadCredentialEncrypted=NAME:PATH into /run/credentials/UNIT/NAME. The
// plain key goes to and comes from systemd-creds through pipes only.
//
// The credential holds what a file-key file holds (the key and a newline),
// so that the server reads it through FILE: as it reads one. Its embedded
// name is checked when it is opened, as systemd checks it against the NAME
// of LoadCredentialEncrypted=.
#ifndef KELDRA_TOOLS_FILEKEY_SYSTEM_CREDENTIAL_H
#define KELDRA_TOOLS_FILEKEY_SYSTEM_CREDENTIAL_H

#include <string>
#include <string_view>

#include "core/secret_string.h"
#include "tools/text/notices.h"

namespace keldra_keys {

constexpr char DEFAULT_CREDENTIAL_NAME[] = "keldra.filekey";

// Whether `name` can be a credential's name in a unit (a file name under
// $CREDENTIALS_DIRECTORY, and the part before the colon of
// LoadCredentialEncrypted=): letters, digits and ._-+@, not "." or "..".
bool valid_credential_name(const std::string &name, std::string &error);

// `plain` sealed under `name`, in `sealed`; then opened again, so that a
// credential this machine could not open is never relied on. What
// systemd-creds says though it succeeds goes to `notices`. False with a
// message; nothing is written anywhere.
bool seal_credential(std::string_view plain, const std::string &name,
                     std::string &sealed, std::string &error,
                     const Notices &notices);

// The plain bytes of the credential `sealed` (read from `shown`), which must
// carry `name`. False with a message.
bool open_credential(std::string_view sealed, const std::string &name,
                     const std::string &shown, keldra::SecretString &plain,
                     std::string &error, const Notices &notices);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_FILEKEY_SYSTEM_CREDENTIAL_H
