// The host's service slots for the plugin core that keldra-keys links to read
// key file text as the plugin does: the core's reports go to minihost's error
// log. Hidden, so that the keldra.so this tool loads keeps its own slots.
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
