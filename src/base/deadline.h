// SPDX-License-Identifier: Apache-2.0
// Deadlines on the monotonic clock, and the one bounded wait for a
// descriptor that every bounded read of outside bytes goes through.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock.
uint64_t monotonic_ms();

// The deadline bound_ms from now; a bound of 0 (none) gives 0 (none).
uint64_t deadline_after_ms(uint64_t bound_ms);

// Milliseconds left until deadline_ms, 0 once it has passed.
uint64_t ms_left(uint64_t deadline_ms);

// Waits until fd has bytes to read (or its peer hung up) or deadline_ms
// passes; a deadline of 0 waits as long as it takes. A signal is not an
// answer, so the wait goes on, unless it is the user's interrupt. 1 when
// readable, 0 when the deadline passed (errno ETIMEDOUT), -1 with errno on a
// failed poll or an interrupt (EINTR).
int wait_readable(int fd, uint64_t deadline_ms);
