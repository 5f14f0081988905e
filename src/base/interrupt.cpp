// SPDX-License-Identifier: Apache-2.0
#include "base/interrupt.h"

#include <csignal>

namespace {

// Signal handlers and wait loops share two flags, and termination raises both.
volatile sig_atomic_t interrupt_flag = 0;
volatile sig_atomic_t termination_flag = 0;

}  // namespace

void interrupt_raise() { interrupt_flag = 1; }

bool interrupt_requested() { return interrupt_flag != 0; }

// Copied, not zeroed: once termination is requested the interrupt stays at 1.
void interrupt_clear() { interrupt_flag = termination_flag; }

void interrupt_reset() {
  termination_flag = 0;
  interrupt_flag = 0;
}

void termination_raise() {
  termination_flag = 1;
  interrupt_flag = 1;
}

bool termination_requested() { return termination_flag != 0; }
