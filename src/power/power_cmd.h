// SPDX-License-Identifier: Apache-2.0
// Handlers of the power, reset and wake command-table rows.
#pragma once

#include "base/command_words.h"

int cmd_power(int argc, char **argv, char **output);
// Forgets an HCI user channel that a power off gave back to the kernel.
void power_cmd_reset();
int cmd_reset(int argc, char **argv, char **output);
int cmd_wake(int argc, char **argv, char **output);

// What Tab offers after power, and after reset and wake.
const CommandWords &power_command_words();
const CommandWords &line_command_words();
