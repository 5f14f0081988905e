// SPDX-License-Identifier: Apache-2.0
// Handler of the ulx command-table row.
#pragma once

#include "base/command_words.h"

int cmd_ulx(int argc, char **argv, char **output);

// What Tab offers after ulx: its options.
const CommandWords &ulx_command_words();
