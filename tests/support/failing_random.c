// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * Loaded into a program with LD_PRELOAD: a random source that gives out,
 * as one does when the system's entropy cannot be had. OpenSSL's RAND_bytes
 * and RAND_priv_bytes work for the first calls and fail from the call
 * KELDRA_RANDOM_FAILS_AT on (counted from 1; 1 where it is not set),
 * leaving the buffer as it was.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

static int calls;

static int fails_now(void) {
  const char *at = getenv("KELDRA_RANDOM_FAILS_AT");
  return ++calls >= (at != NULL ? atoi(at) : 1);
}

typedef int (*random_bytes)(unsigned char *, int);

static int drawn(const char *which, unsigned char *buffer, int count) {
  if (fails_now())
    return 0;
  return ((random_bytes)dlsym(RTLD_NEXT, which))(buffer, count);
}

int RAND_bytes(unsigned char *buffer, int count) {
  return drawn("RAND_bytes", buffer, count);
}

int RAND_priv_bytes(unsigned char *buffer, int count) {
  return drawn("RAND_priv_bytes", buffer, count);
}
