// SPDX-License-Identifier: Apache-2.0
// Opt-in exit statuses that tell a failed run: TARNWICK_STRICT=1.
#pragma once

#include "base/command_status.h"
#include "base/strict_mode.h"

// run_command_line with the two kinds of line that cannot have done what was
// asked, although their command says 0, made failures: an unknown word ends
// with kStrictUnknownCommand, a line that said "Device not open yet" with
// kStrictDeviceNotOpen, whatever its command returned. Texts are unchanged.
int run_strict_command_line(const char *line, char **output);

// The process exit status for a failing status: 1..255 as they are, any other
// non-zero value (-1, 256 ...) 255, so that no failure ends as 0.
int strict_exit_status(int status);
