// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A library that holds the program loading it until a test lets it go: as
// it is loaded it reads the FIFO named by KELDRA_TEST_WAIT_FIFO to its end,
// which waits for a writer to come and then to go. It declares no plugin,
// so the load then fails.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void wait_for_the_test(void) {
  const char *fifo = getenv("KELDRA_TEST_WAIT_FIFO");
  if (fifo == NULL)
    return;
  const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  close(fd);
}
