// SPDX-License-Identifier: Apache-2.0
#include "base/sleep.h"

#include <cerrno>
#include <ctime>

#include "base/interrupt.h"

namespace {

SleepHook installed_hook = sleep_real_us;

}  // namespace

void sleep_us(uint64_t microseconds) { installed_hook(microseconds); }

void sleep_hook_install(SleepHook hook) { installed_hook = hook ? hook : sleep_real_us; }

void sleep_real_us(uint64_t microseconds) {
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  // The user's interrupt ends the wait, also one that came just before it.
  while (!interrupt_requested() && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
