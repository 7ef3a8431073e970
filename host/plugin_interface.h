// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * The host's plugin interface: the records through which a host finds,
 * describes, configures, starts and stops a plugin library.
 *
 * Laid out for a 64-bit host: pointers are 8 bytes, and a 32-bit integer in an
 * 8-byte place is followed by 4 zero bytes. The host reads these records from
 * the library; a plugin states their values and never changes them.
 *
 * How a host uses a plugin library:
 *   1. dlopen it and check _brannic_sizeof_struct_st_plugin_ and
 *      _brannic_plugin_interface_version_ against its own;
 *   2. walk _brannic_plugin_declarations_ up to the descriptor whose bytes are
 *      all zero;
 *   3. fill the service slots (services.h);
 *   4. write each setting's variable through the settings table;
 *   5. call `init` from the descriptor; on 0 it may call the operations of the
 *      record behind `info` from any number of threads;
 *   6. call `deinit` while no operation runs, then dlclose.
 * `init` and `deinit` run on the host's calling thread, never concurrently
 * with each other or with the record's operations.
 */
#ifndef KELDRA_HOST_PLUGIN_INTERFACE_H
#define KELDRA_HOST_PLUGIN_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGIN_DESCRIPTOR_SIZE 104
#define PLUGIN_INTERFACE_VERSION 0x010F
#define PLUGIN_TYPE_ENCRYPTION 9
#define ENCRYPTION_INTERFACE_VERSION 0x0300

/* Low byte of a setting's flags word: what kind of value the variable holds. */
#define SETTING_TYPE_TEXT 5
#define SETTING_TYPE_ENUM 6
/* The setting cannot be changed while the host runs. */
#define SETTING_READ_ONLY 0x0200

/* Results of the key queries besides 0 and a version. */
#define INVALID_KEY_VERSION 0xFFFFFFFFU /* no such key id, or no such version */
#define BUFFER_TOO_SMALL 100U           /* the caller's buffer is too small */

/*
 * The encryption interface record: what an encryption plugin gives the host.
 * Keys are named by a 32-bit id and a 32-bit version.
 *
 * Threads: once `init` has returned 0 and until `deinit` is called, the host
 * may call every operation below from any number of threads at once; the
 * plugin takes no lock. None of them is called while `init` or `deinit` runs.
 */
struct EncryptionInterface {
  /* ENCRYPTION_INTERFACE_VERSION: the version of this record's layout. */
  int interface_version;

  /* The latest version of key `key_id`, or INVALID_KEY_VERSION when the
   * plugin has no key under that id. */
  unsigned int (*get_latest_key_version)(unsigned int key_id);

  /* Key `key_id` at version `key_version`. On entry *buflen is the capacity
   * of `dst` in bytes; whenever the key is found, *buflen holds the key's
   * length on return. Returns 0 with the key's bytes in `dst` (a null `dst`
   * asks for the length alone and is not written), BUFFER_TOO_SMALL when the
   * capacity is less than the key's length (nothing copied), or
   * INVALID_KEY_VERSION for an absent id or version (*buflen and `dst`
   * untouched). `buflen` is never null. */
  unsigned int (*get_key)(unsigned int key_id, unsigned int key_version,
                          unsigned char *dst, unsigned int *buflen);

  /* The size in bytes of one context, the memory the host gives the three
   * context operations below; it belongs to the host throughout. */
  unsigned int (*crypt_ctx_size)(unsigned int key_id, unsigned int key_version);

  /* Starts a context in `ctx` with the key and IV given by the host (not
   * looked up by the plugin) and the host's flags word, whose bits are the
   * crypt service's (services.h). 0 on success, the crypt service's negative
   * result otherwise. */
  int (*crypt_ctx_init)(void *ctx, const unsigned char *key, unsigned int klen,
                        const unsigned char *iv, unsigned int ivlen, int flags,
                        unsigned int key_id, unsigned int key_version);

  /* Runs `slen` bytes of `src` through the context into `dst`; *dlen comes
   * back as the number of bytes written. The result as for crypt_ctx_init. */
  int (*crypt_ctx_update)(void *ctx, const unsigned char *src,
                          unsigned int slen, unsigned char *dst,
                          unsigned int *dlen);

  /* Ends the context, writing its last bytes (padding, a tag) to `dst` and
   * their number to *dlen. The result as for crypt_ctx_init. */
  int (*crypt_ctx_finish)(void *ctx, unsigned char *dst, unsigned int *dlen);

  /* The number of output bytes for `slen` input bytes, for the host to size
   * its buffers. */
  unsigned int (*encrypted_length)(unsigned int slen, unsigned int key_id,
                                   unsigned int key_version);
};

/* Check and update hooks of a setting. A null hook means the host's default. */
typedef int (*SettingCheck)(void *session, void *setting, void *save,
                            void *value);
typedef void (*SettingUpdate)(void *session, void *setting, void *variable,
                              const void *save);

/*
 * A text setting. The host stores the address of its own text in *variable
 * (the empty text when the setting is not given); the plugin only reads it.
 */
struct TextSetting {
  int flags;
  const char *name;
  const char *comment;
  SettingCheck check;
  SettingUpdate update;
  const char **variable;
  const char *default_value;
};

/* The names of an enumeration: value i of the setting is names[i]. */
struct EnumNames {
  unsigned int count;
  const char *table_name;
  const char **names; /* ends with a null address */
  unsigned int *name_lengths;
};

/* An enumeration setting. The host stores the index of a name in *variable. */
struct EnumSetting {
  int flags;
  const char *name;
  const char *comment;
  SettingCheck check;
  SettingUpdate update;
  unsigned long *variable;
  unsigned long default_value;
  struct EnumNames *names;
};

/*
 * One plugin descriptor. `settings` is a null-terminated array of addresses of
 * setting records; the low byte of each record's flags word tells its kind.
 */
struct PluginDescriptor {
  int type;
  void *info;
  const char *name;
  const char *author;
  const char *description;
  int license;
  int (*init)(void *plugin);
  int (*deinit)(void *plugin);
  unsigned int version;
  void *status_variables;
  void **settings;
  const char *version_text;
  unsigned int maturity;
};

/* What a plugin library exports for the host to find it by. */
extern int _brannic_sizeof_struct_st_plugin_;
extern int _brannic_plugin_interface_version_;
extern struct PluginDescriptor _brannic_plugin_declarations_[];

#ifdef __cplusplus
}
#endif

#endif /* KELDRA_HOST_PLUGIN_INTERFACE_H */
