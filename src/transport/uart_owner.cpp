// SPDX-License-Identifier: Apache-2.0
#include "transport/uart_owner.h"

#include <cerrno>
#include <cstdio>
#include <sys/file.h>
#include <sys/ioctl.h>

int uart_owner_lock(int fd, const char *path) {
  int r;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the owner to
  // let go.
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  if (r == 0 || errno != EWOULDBLOCK) return 0;
  uart_owner_report_busy(path);
  // Set after the message, since fprintf may change errno.
  errno = EBUSY;
  return -1;
}

void uart_owner_report_busy(const char *path) { fprintf(stderr, "%s is in use by another program\n", path); }

void uart_owner_exclusive(int fd) { ioctl(fd, TIOCEXCL); }

void uart_owner_release(int fd) { ioctl(fd, TIOCNXCL); }
