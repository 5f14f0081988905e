// SPDX-License-Identifier: Apache-2.0
#include "transport/uart_io.h"

#include <unistd.h>

#include "transport/btsnoop.h"

ssize_t uart_io_read(int fd, uint8_t *into, size_t length) {
  ssize_t r = read(fd, into, length);
  btsnoop_stream(BtsnoopDirection::Received, into, r);
  return r;
}

ssize_t uart_io_write(int fd, const uint8_t *bytes, size_t length) {
  ssize_t w = write(fd, bytes, length);
  btsnoop_stream(BtsnoopDirection::Sent, bytes, w);
  return w;
}

void uart_io_closing() { btsnoop_stream_end(); }
