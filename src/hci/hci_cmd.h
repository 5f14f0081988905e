// SPDX-License-Identifier: Apache-2.0
// Handler of the hci command-table row.
#pragma once

#include "base/command_words.h"

int cmd_hci(int argc, char **argv, char **output);

// What Tab offers after hci: its subcommands.
const CommandWords &hci_command_words();
