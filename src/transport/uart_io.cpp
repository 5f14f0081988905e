// SPDX-License-Identifier: Apache-2.0
#include "transport/uart_io.h"

#include <cstring>
#include <unistd.h>

#include "base/deadline.h"
#include "transport/btsnoop.h"

namespace {

// The largest event with its type byte is 258 bytes; a block takes a few.
constexpr size_t kReadBlock = 1024;

// One UART is open at a time; the buffer names the descriptor it came from.
struct InputBuffer {
  int fd = -1;
  uint8_t bytes[kReadBlock];
  size_t start = 0;
  size_t end = 0;
};
InputBuffer input;

size_t buffered_for(int fd) { return input.fd == fd ? input.end - input.start : 0; }

}  // namespace

ssize_t uart_io_read(int fd, uint8_t *into, size_t length) {
  if (length == 0) return read(fd, into, 0);
  if (buffered_for(fd) == 0) {
    ssize_t r = read(fd, input.bytes, sizeof input.bytes);
    if (r <= 0) {
      btsnoop_stream(BtsnoopDirection::Received, input.bytes, r);
      return r;
    }
    input.fd = fd;
    input.start = 0;
    input.end = static_cast<size_t>(r);
  }
  size_t take = buffered_for(fd);
  if (take > length) take = length;
  memcpy(into, input.bytes + input.start, take);
  input.start += take;
  // Traced as handed out, so the trace splits the stream as the readers did.
  btsnoop_stream(BtsnoopDirection::Received, into, static_cast<ssize_t>(take));
  return static_cast<ssize_t>(take);
}

ssize_t uart_io_write(int fd, const uint8_t *bytes, size_t length) {
  ssize_t w = write(fd, bytes, length);
  btsnoop_stream(BtsnoopDirection::Sent, bytes, w);
  return w;
}

size_t uart_io_buffered(int fd) { return buffered_for(fd); }

int uart_io_wait_readable(int fd, uint64_t deadline_ms) {
  return buffered_for(fd) ? 1 : wait_readable(fd, deadline_ms);
}

void uart_io_discard(int fd) {
  if (input.fd == fd) input.start = input.end = 0;
}

void uart_io_closing() { btsnoop_stream_end(); }
