// SPDX-License-Identifier: Apache-2.0
// The per-request time limit: a thread of its own ends the process when a
// request runs too long.
#pragma once

// Starts the watchdog's thread; 0, or -1 with errno.
int service_watchdog_create();
// Starts the limit for one request.
void service_watchdog_arm();
// Stops it once the request has been answered.
void service_watchdog_cancel();
// The limit in milliseconds: the build's setting, or TARNWICK_SERVICE_TIMEOUT_MS.
unsigned service_watchdog_limit_ms();
