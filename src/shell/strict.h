// SPDX-License-Identifier: Apache-2.0
// Opt-in exit statuses that tell a failed run: TARNWICK_STRICT=1.
#pragma once

// True when TARNWICK_STRICT is exactly "1".
bool strict_statuses();

// Under TARNWICK_STRICT the statuses of lines that cannot have done what was
// asked although their command says 0: a first word that names no command
// (as a shell's "command not found"), a line that found no device open, and
// a line whose control line could not be driven.
inline constexpr int kStrictUnknownCommand = 127;
inline constexpr int kStrictDeviceNotOpen = 126;
// A line whose power, reset or wake line could not be driven.
inline constexpr int kStrictLineNotDriven = 125;

// run_command_line with those two cases made failures: an unknown word ends
// with kStrictUnknownCommand, a line that said "Device not open yet" with
// kStrictDeviceNotOpen, a control line's failure with kStrictLineNotDriven,
// whatever its command returned. Texts are unchanged.
int run_strict_command_line(const char *line, char **output);

// The process exit status for a failing status: 1..255 as they are, any other
// non-zero value (-1, 256 ...) 255, so that no failure ends as 0.
int strict_exit_status(int status);
