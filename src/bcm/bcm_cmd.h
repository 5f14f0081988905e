// SPDX-License-Identifier: Apache-2.0
// Handler of the bcm command-table row.
#pragma once

#include "base/command_words.h"

int cmd_bcm(int argc, char **argv, char **output);

// What Tab offers after bcm: its options.
const CommandWords &bcm_command_words();
