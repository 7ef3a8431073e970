// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * The host's services as a plugin sees them.
 *
 * A plugin has no AES, SHA-1 or error log of its own: it borrows them from the
 * host through three service records. The plugin library exports one writable,
 * pointer-sized slot per service. In the library image each slot holds the
 * interface version of the service the plugin was built against (a plain
 * integer); before calling the plugin's initialisation the host overwrites each
 * slot with the address of its service record.
 *
 * Rules for the plugin side:
 *   - read the slot afresh at every call and treat its content as the record's
 *     address; never cache it, never write it;
 *   - call only the entries named below; every entry keeps its place in the
 *     record even when a plugin never calls it, because the layout is the host's.
 *
 * Rules for the host side:
 *   - fill all three slots before the plugin's initialisation;
 *   - the records must stay alive and unchanged while the plugin is loaded.
 */
#ifndef KELDRA_HOST_SERVICES_H
#define KELDRA_HOST_SERVICES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface versions stored in the slots of a freshly loaded library. */
#define CRYPT_SERVICE_VERSION 0x0100
#define PRINT_ERROR_SERVICE_VERSION 0x0100
#define SHA1_SERVICE_VERSION 0x0101

/* Mode codes of the crypt service. */
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_CTR 2
#define CRYPT_MODE_GCM 3

/* Bits of the crypt service's flags word. A word of 0 decrypts and, in CBC,
 * removes the block padding. */
#define CRYPT_FLAG_ENCRYPT 1
#define CRYPT_FLAG_NOPAD 2

/*
 * Crypt service: AES, streaming and one-shot.
 *
 * `mode` is a mode code that the host defines; `flags` is a word of bits that
 * the host defines. Every length is an unsigned 32-bit byte count and every
 * output length comes back through a pointer. The context memory `ctx` belongs
 * to the caller and is aes_context_size(mode) bytes large; only the service
 * reads or writes inside it.
 *
 * aes_oneshot returns 0 on success and anything else on failure; on success
 * *dlen holds the number of bytes written to dst, which never exceeds slen
 * when decrypting.
 */
struct CryptService {
  int (*aes_context_init)(void *ctx, int mode, int flags,
                          const unsigned char *key, unsigned int klen,
                          const unsigned char *iv, unsigned int ivlen);
  int (*aes_context_update)(void *ctx, const unsigned char *src,
                            unsigned int slen, unsigned char *dst,
                            unsigned int *dlen);
  int (*aes_context_finish)(void *ctx, unsigned char *dst, unsigned int *dlen);
  int (*aes_oneshot)(int mode, int flags, const unsigned char *src,
                     unsigned int slen, unsigned char *dst, unsigned int *dlen,
                     const unsigned char *key, unsigned int klen,
                     const unsigned char *iv, unsigned int ivlen);
  unsigned int (*aes_output_size)(int mode, unsigned int slen);
  unsigned int (*aes_context_size)(int mode);
};

/*
 * Error-report service.
 *
 * error_by_code: the host's error code, a flags word, then the arguments that
 * the host's own message for that code takes.
 * error_by_format: the host's error code, a printf-style format of the
 * caller's own, a flags word, then the format's arguments. Formats use only
 * %s, %d, %u and %zu.
 *
 * Both return once the report is made; nothing they return is read.
 */
struct PrintErrorService {
  void (*error_by_code)(unsigned int code, unsigned long flags, ...);
  void (*error_by_format)(unsigned int code, const char *format,
                          unsigned long flags, ...);
};

/*
 * SHA-1 service.
 *
 * sha1_digest: the digest of one buffer (a plugin may leave it unused).
 * sha1_parts: the 20-byte digest of the concatenation of pieces, given as
 * (const void *data, size_t length) pairs and ended by a null data pointer.
 * Every piece is read before the digest is written, so the digest buffer may
 * also be one of the pieces.
 */
struct Sha1Service {
  void (*sha1_digest)(unsigned char *digest, const void *data, size_t length);
  void (*sha1_parts)(unsigned char *digest, ...);
};

/* The slots, exported by the plugin library and written by the host. */
extern struct CryptService *vq_crypt_service;
extern struct PrintErrorService *vq_print_error_service;
extern struct Sha1Service *vq_sha1_service;

#ifdef __cplusplus
}
#endif

#endif /* KELDRA_HOST_SERVICES_H */
