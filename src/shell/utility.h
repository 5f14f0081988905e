// SPDX-License-Identifier: Apache-2.0
// Small commands that make scripts workable.
#pragma once

int cmd_msleep(int argc, char **argv, char **output);
int cmd_if(int argc, char **argv, char **output);
int cmd_true(int argc, char **argv, char **output);
int cmd_false(int argc, char **argv, char **output);
int cmd_echo(int argc, char **argv, char **output);

// Runs an already split word list as a command: no history, no messages,
// no comment or quit handling; 1 when the first word is no command.
int run_command_words(int count, char **words, char **output);
