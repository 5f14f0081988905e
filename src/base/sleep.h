// SPDX-License-Identifier: Apache-2.0
// Every wait that is not on the controller (the msleep command, the settle
// times of the Broadcom download and low-power sequence, the sequence driver's
// retries, the line pulses) sleeps through this one hook, so a test can
// record the waits instead of sitting them out.
#pragma once

#include <cstdint>

using SleepHook = void (*)(uint64_t microseconds);

// Sleeps through the installed hook.
void sleep_us(uint64_t microseconds);

// Installs a hook; null puts the real sleep back.
void sleep_hook_install(SleepHook hook);

// The real sleep: the whole time, resumed after a signal unless the user
// interrupted the wait (base/interrupt.h).
void sleep_real_us(uint64_t microseconds);
