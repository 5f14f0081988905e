// SPDX-License-Identifier: Apache-2.0
// The power-off, reset and wake lines, each asserted while its node is held
// open, or, where the node does not exist, while the board's GPIO line is
// held at its asserted value (platform/board_lines.h).
#pragma once

#include <cstdint>
#include <string>

struct ControlLines {
  int wake_fd;
  int reset_fd;
  int poweroff_fd;
};

extern ControlLines control_lines;

// What a line operation did. Missing: neither the node nor a GPIO line the
// board names exists, so there was nothing to drive. Failed: the line (or
// the management driver) is there and could not be driven; the reason is
// logged. A caller may ignore the result: every failure is logged here.
enum class LineResult { Done, Missing, Failed };

LineResult bt_power_off();
LineResult bt_power_on();
LineResult bt_reset_assert();
LineResult bt_reset_release();
LineResult bt_wake_assert();
LineResult bt_wake_release();
// bt_wake_assert where the wake line exists; Missing, with no log line, where
// it does not.
LineResult bt_wake_assert_if_present();
// True when the power-off line exists: its node, or a GPIO line the board names.
bool bt_power_line_exists();
// Releases every line and puts the pulse sleep back to the sleep hook.
void control_lines_reset();

// The node paths under TARNWICK_ROOT.
std::string control_node_poweroff();
std::string control_node_reset();
std::string control_node_wake();

// How a pulse holds its line: the sleep hook of base/sleep.h unless a test
// puts a recorder here.
using PulseSleep = void (*)(uint64_t microseconds);
extern PulseSleep pulse_sleep;
void pulse_sleep_real(uint64_t microseconds);
