// SPDX-License-Identifier: Apache-2.0
// TARNWICK_STRICT=1: opt-in statuses that tell a failed run. Every layer may
// ask, so that a command whose action failed can say so only when asked.
#pragma once

// True when TARNWICK_STRICT is exactly "1".
bool strict_statuses();
