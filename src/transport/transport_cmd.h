// SPDX-License-Identifier: Apache-2.0
// Handlers of the transport's command-table rows.
#pragma once

#include "base/command_words.h"

int cmd_device(int argc, char **argv, char **output);
int cmd_spam(int argc, char **argv, char **output);

// What Tab offers after device: the options of both its forms.
const CommandWords &device_command_words();
