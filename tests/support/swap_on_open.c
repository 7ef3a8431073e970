// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * Loaded into a program with LD_PRELOAD: plays another writer of a folder
 * that comes between a program's look at a file and its use of it. The
 * first time the program opens (not as O_PATH) the name that
 * KELDRA_SWAP_NAME ends in, the file KELDRA_SWAP_WITH is renamed over
 * KELDRA_SWAP_NAME just before, and the program opens what is there then.
 *
 *   KELDRA_SWAP_NAME=path   the file swapped, by its whole path
 *   KELDRA_SWAP_WITH=path   what takes its place, in the same folder
 *   KELDRA_SWAP_WHEN=name   the swap comes instead just before the program
 *                           first looks (fstatat) at this name; with
 *                           "renamed", at KELDRA_SWAP_NAME once the program
 *                           has renamed a file to it; with
 *                           "descriptor", at the first open of a
 *                           descriptor's path (/proc/self/fd/N) that leads
 *                           to KELDRA_SWAP_NAME: as a library loaded in the
 *                           program opens a file the program handed it
 *
 * A KELDRA_SWAP_WITH of "write:TEXT" writes TEXT over the start of the file
 * in its place instead, as its owner could.
 */
// It defines openat and the other calls it steps in before; the C
// library's fortified inline wrappers of them would be second definitions.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int swapped;
static int renamed; // a file was renamed to KELDRA_SWAP_NAME

// Whether `path` is a descriptor's path that leads to the file `name`.
static int leads_to(const char *path, const char *name) {
  static const char fds[] = "/proc/self/fd/";
  if (strncmp(path, fds, sizeof fds - 1) != 0)
    return 0;
  char target[4096], wanted[4096];
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0 || realpath(name, wanted) == NULL)
    return 0;
  target[n] = '\0';
  return strcmp(target, wanted) == 0;
}

static const char *last_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// `looking`: a look at `path` (fstatat), else an open of it.
static void swap_before(const char *path, int flags, int looking) {
  if (swapped || (flags & O_PATH) != 0 || path == NULL)
    return;
  const char *name = getenv("KELDRA_SWAP_NAME");
  const char *with = getenv("KELDRA_SWAP_WITH");
  const char *when = getenv("KELDRA_SWAP_WHEN");
  const int at_descriptor = when != NULL && strcmp(when, "descriptor") == 0;
  if (name == NULL || with == NULL ||
      (when != NULL && !at_descriptor) != looking)
    return;
  const int after_rename = when != NULL && strcmp(when, "renamed") == 0;
  if (at_descriptor ? !leads_to(path, name)
      : after_rename
          ? !renamed || strcmp(last_name(path), last_name(name)) != 0
          : strcmp(last_name(path), when ? when : last_name(name)) != 0)
    return;
  swapped = 1;
  if (strncmp(with, "write:", 6) == 0) {
    typedef int (*open_at)(int, const char *, int, ...);
    const int fd =
        ((open_at)dlsym(RTLD_NEXT, "openat"))(AT_FDCWD, name, O_WRONLY);
    if (fd >= 0) {
      (void)!pwrite(fd, with + 6, strlen(with + 6), 0);
      close(fd);
    }
    return;
  }
  rename(with, name);
}

typedef int (*rename_at2)(int, const char *, int, const char *, unsigned int);
typedef int (*rename_at)(int, const char *, int, const char *);

static void note_rename(const char *to) {
  const char *name = getenv("KELDRA_SWAP_NAME");
  if (name != NULL && to != NULL && strcmp(last_name(to), last_name(name)) == 0)
    renamed = 1;
}

int renameat2(int from_fd, const char *from, int to_fd, const char *to,
              unsigned int flags) {
  const int result = ((rename_at2)dlsym(RTLD_NEXT, "renameat2"))(
      from_fd, from, to_fd, to, flags);
  if (result == 0)
    note_rename(to);
  return result;
}

int renameat(int from_fd, const char *from, int to_fd, const char *to) {
  const int result =
      ((rename_at)dlsym(RTLD_NEXT, "renameat"))(from_fd, from, to_fd, to);
  if (result == 0)
    note_rename(to);
  return result;
}

typedef int (*open_at)(int, const char *, int, ...);

static int opened(const char *which, int fd, const char *path, int flags,
                  mode_t mode) {
  swap_before(path, flags, 0);
  open_at real = (open_at)dlsym(RTLD_NEXT, which);
  return real(fd, path, flags, mode);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? va_arg(args, mode_t)
             : 0;
}

int openat(int fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat", fd, path, flags, mode);
}

int openat64(int fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat64", fd, path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat64", AT_FDCWD, path, flags, mode);
}

int __openat_2(int fd, const char *path, int flags) {
  return opened("openat", fd, path, flags, 0);
}

int __openat64_2(int fd, const char *path, int flags) {
  return opened("openat64", fd, path, flags, 0);
}

typedef int (*stat_at)(int, const char *, struct stat *, int);

static int looked(const char *which, int fd, const char *path,
                  struct stat *st, int flags) {
  swap_before(path, 0, 1);
  stat_at real = (stat_at)dlsym(RTLD_NEXT, which);
  return real(fd, path, st, flags);
}

int fstatat(int fd, const char *path, struct stat *st, int flags) {
  return looked("fstatat", fd, path, st, flags);
}

int fstatat64(int fd, const char *path, struct stat64 *st, int flags) {
  return looked("fstatat64", fd, path, (struct stat *)st, flags);
}
