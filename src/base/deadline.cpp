// SPDX-License-Identifier: Apache-2.0
#include "base/deadline.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <time.h>

#include "base/interrupt.h"

// Deadlines are absolute readings of a clock that setting the date does not move, with 0 kept for
// no bound. The wait works out its remaining time again on each turn, so signals do not lengthen
// it.
uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t deadline_after_ms(uint64_t bound_ms) { return bound_ms ? monotonic_ms() + bound_ms : 0; }

uint64_t ms_left(uint64_t deadline_ms) {
  uint64_t now = monotonic_ms();
  return now >= deadline_ms ? 0 : deadline_ms - now;
}

int wait_readable(int fd, uint64_t deadline_ms) {
  for (;;) {
    int timeout = -1;
    if (deadline_ms != 0) {
      uint64_t left = ms_left(deadline_ms);
      // poll takes an int, so a longer wait is capped here and resumed by the loop when time
      // remains.
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd ready = {fd, POLLIN, 0};
    int n = poll(&ready, 1, timeout);
    if (n > 0) return 1;
    if (n < 0 && errno == EINTR && !interrupt_requested()) continue;
    if (n < 0) return -1;
    if (deadline_ms != 0 && ms_left(deadline_ms) > 0) continue;  // woke early: the clock decides
    errno = ETIMEDOUT;
    return 0;
  }
}
