// SPDX-License-Identifier: Apache-2.0
// The wait limit: how long any one wait for the controller may take. It is
// the environment's TARNWICK_WAIT_MS, else the build's default; empty or 0
// means no limit. Every wait turns it into a deadline when it starts and
// hands that to each of its reads (the transport's read_event, the launch
// announcement, the drain of the UART, the captures), which end on it like a
// lost line (ETIMEDOUT). It also bounds every reply of a unix: driver
// connection (tarnwick-hcid, KolvaBTMgmt).
#pragma once

#include <cstdint>

// The largest limit: a poll(2) timeout is an int of milliseconds.
inline constexpr uint64_t kWaitLimitMaxMs = 2147483647;

// Reads the limit (the environment over the build default) and applies it,
// as the driver connections' reply limit too. A value that is not a number of
// milliseconds is refused with a message on standard error and the build
// default is kept.
void wait_limit_load();

// The limit from the environment's text (null or empty: unset) over the
// build's default; a bad environment value is refused on standard error and
// the default kept.
uint64_t wait_limit_choose(const char *environment, const char *build_default);

// "" and "0": no limit. 0 and *ms, or -1 for anything but decimal digits up
// to kWaitLimitMaxMs.
int wait_limit_parse(const char *text, uint64_t *ms);

// The limit in force; 0 when none.
uint64_t wait_limit_ms();
// The deadline of a wait that starts now (base/deadline.h); 0 when none.
uint64_t wait_limit_deadline_ms();

// Says, in one line on standard error, that the wait for what ran out:
// "No <what> within <n> ms at <speed> baud: check power, speed and RTS/CTS."
// on a UART, and a line naming the driver on the driver transport.
void wait_limit_say(const char *what);
