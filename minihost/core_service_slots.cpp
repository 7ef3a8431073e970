// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The host's three service slots, defined in a program of the host's own that
// links the plugin core directly (keldra-keys, tests, fuzz targets) rather
// than loading keldra.so: the core then reports to minihost's error log and
// uses minihost's SHA-1 and AES, as keldra.so does when minihost loads it.
// Hidden, so that a keldra.so the same program loads keeps its own slots.
#include "host/services.h"
#include "minihost/crypto_services.h"
#include "minihost/error_log.h"

extern "C" {
__attribute__((visibility("hidden"))) CryptService *vq_crypt_service =
    minihost::crypt_service();
__attribute__((visibility("hidden"))) PrintErrorService
    *vq_print_error_service = minihost::error_service();
__attribute__((visibility("hidden"))) Sha1Service *vq_sha1_service =
    minihost::sha1_service();
}
