// SPDX-License-Identifier: Apache-2.0
// Opt-in exit statuses that tell a failed run: TARNWICK_STRICT=1.
#pragma once

// True when TARNWICK_STRICT is exactly "1".
bool strict_statuses();

// The process exit status for a failing status: 1..255 as they are, any other
// non-zero value (-1, 256 ...) 255, so that no failure ends as 0.
int strict_exit_status(int status);
