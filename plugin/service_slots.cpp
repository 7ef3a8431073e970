// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The three service slots. As stored in the library image each holds the
// interface version of the service this plugin is written against; the host
// overwrites them with the addresses of its service records before init.
// The plugin reads them at every call and never writes them.
#include "host/services.h"
#include "plugin/export.h"

extern "C" {
KELDRA_EXPORT CryptService *vq_crypt_service =
    reinterpret_cast<CryptService *>(CRYPT_SERVICE_VERSION);
KELDRA_EXPORT PrintErrorService *vq_print_error_service =
    reinterpret_cast<PrintErrorService *>(PRINT_ERROR_SERVICE_VERSION);
KELDRA_EXPORT Sha1Service *vq_sha1_service =
    reinterpret_cast<Sha1Service *>(SHA1_SERVICE_VERSION);
}
