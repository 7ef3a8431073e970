// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * Loaded into a program with LD_PRELOAD: every block the program frees, or
 * gives up to realloc, and every page it unmaps itself (keys are kept in
 * pages of their own), is searched for the secrets named in the environment
 * before it goes back, to show that a program wiped what it held. For
 * testing keldra-keys as a whole process.
 *
 *   KELDRA_FREE_SCAN=hex:hex:...   the secrets, each as hex digits
 *   KELDRA_FREE_SCAN_REPORT=path   gets one line "found N" for each block
 *                                  that still held secret N, and a line
 *                                  "searched N" when the program ends
 *
 * Nothing here allocates: it runs inside free.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void __libc_free(void *);

#define MAX_SECRETS 8
#define MAX_SECRET 512

static unsigned char secrets[MAX_SECRETS][MAX_SECRET];
static size_t lengths[MAX_SECRETS];
static int secret_count;
static unsigned long searched;
static char report_path[4096];

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

static void report(const char *what, unsigned long n) {
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %lu\n", what, n);
  const int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd >= 0) {
    if (write(fd, line, (size_t)length) < 0) {
    }
    close(fd);
  }
}

__attribute__((constructor)) static void start(void) {
  const char *list = getenv("KELDRA_FREE_SCAN");
  const char *path = getenv("KELDRA_FREE_SCAN_REPORT");
  if (list == NULL || path == NULL || strlen(path) >= sizeof report_path)
    return;
  strcpy(report_path, path);
  while (*list != '\0' && secret_count < MAX_SECRETS) {
    size_t n = 0;
    while (list[0] != '\0' && list[0] != ':' && list[1] != '\0' &&
           n < MAX_SECRET) {
      secrets[secret_count][n++] =
          (unsigned char)(hex_value(list[0]) * 16 + hex_value(list[1]));
      list += 2;
    }
    lengths[secret_count++] = n;
    if (*list == ':')
      ++list;
  }
}

__attribute__((destructor)) static void finish(void) {
  if (report_path[0] != '\0')
    report("searched", searched);
}

static void search_bytes(const void *p, size_t size) {
  ++searched;
  for (int i = 0; i < secret_count; ++i)
    if (lengths[i] > 0 && memmem(p, size, secrets[i], lengths[i]) != NULL)
      report("found", (unsigned long)i);
}

static void search(void *p) {
  if (p == NULL || secret_count == 0)
    return;
  search_bytes(p, malloc_usable_size(p));
}

/* Whether every byte from `start` to `end` is in a readable mapping, by
 * /proc/self/maps read line by line into a buffer of its own. */
static int readable(uintptr_t start, uintptr_t end) {
  static char buffer[8192];
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  size_t held = 0;
  uintptr_t covered = start;
  for (;;) {
    const ssize_t n = read(fd, buffer + held, sizeof buffer - 1 - held);
    if (n <= 0)
      break;
    held += (size_t)n;
    buffer[held] = '\0';
    char *line = buffer, *newline;
    while ((newline = strchr(line, '\n')) != NULL) {
      unsigned long from = 0, to = 0;
      char perms[5] = {0};
      if (sscanf(line, "%lx-%lx %4s", &from, &to, perms) == 3 &&
          from <= covered && covered < to && perms[0] == 'r')
        covered = to;
      line = newline + 1;
    }
    held = (size_t)(buffer + held - line);
    memmove(buffer, line, held);
  }
  close(fd);
  return covered >= end;
}

int munmap(void *p, size_t size) {
  if (p != NULL && size > 0 && secret_count > 0 &&
      readable((uintptr_t)p, (uintptr_t)p + size))
    search_bytes(p, size);
  return (int)syscall(SYS_munmap, p, size);
}

void free(void *p) {
  search(p);
  __libc_free(p);
}

/* A block that realloc moves is freed inside the C library; here it always
 * moves, so that each old block is searched as it goes. */
void *realloc(void *p, size_t size) {
  if (p == NULL)
    return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return NULL;
  }
  void *moved = __libc_malloc(size);
  if (moved == NULL)
    return NULL;
  const size_t old = malloc_usable_size(p);
  memcpy(moved, p, old < size ? old : size);
  free(p);
  return moved;
}
