// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary controller bytes to the H4 event reader: every event it
// returns fits the buffer and agrees with its own length byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "transport/uart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  fcntl(fds[1], F_SETPIPE_SZ, 65536);
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fds[1], data + done, size - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  close(fds[1]);
  // A small capacity as well as the usual one, so the size check is reached.
  const size_t capacity = size > 0 && (data[0] & 1) ? 10 : 258;
  uint8_t buffer[258];
  for (;;) {
    size_t n = 0;
    if (uart_get_hci_event(fds[0], buffer, capacity, &n, 0) != 0) break;
    if (n + 2 > capacity || buffer[1] != n) abort();
  }
  close(fds[0]);
  return 0;
}
