// SPDX-License-Identifier: Apache-2.0
#include "base/interrupt.h"

#include <csignal>

namespace {

volatile sig_atomic_t interrupt_flag = 0;

}  // namespace

void interrupt_raise() { interrupt_flag = 1; }

bool interrupt_requested() { return interrupt_flag != 0; }

void interrupt_clear() { interrupt_flag = 0; }
