// SPDX-License-Identifier: Apache-2.0
// The command interpreter: one line in, one handler called.
#pragma once

#include <cstdio>

#include "base/command_runner.h"  // CommandHandler, cmd_unavailable

struct CommandEntry {
  const char *name;
  const char *help;
  CommandHandler handler;
};

// Rows in table order, ended by a row of nulls.
extern const CommandEntry command_table[];

inline constexpr int kMaxWords = 256;

// The words that end the shell; they are no rows of command_table.
inline constexpr const char *kLeaveWords[] = {"quit", "exit"};

// Splits line on blanks and tabs and runs the handler of its first word.
// It is the command runner of base/command_runner.h from start-up on.
int run_command_line(const char *line, char **output);

// Runs every line of a text file; 0, or 3 when it cannot be opened. With
// stop_at_failure the first failing line ends the run and its status is the result.
int run_script_file(const char *path, bool stop_at_failure = false);

// Runs every line of an open file, at most 1023 characters a piece; without a
// line buffer it runs nothing. Statuses are ignored (result 0) unless
// stop_at_failure, which ends at the first failing line with its status.
int run_script_lines(FILE *file, bool stop_at_failure = false);

// How many lines so far had a first word that names no command.
unsigned unknown_commands_said();

// The row whose name is exactly word, or null.
const CommandEntry *command_lookup(const char *word);

// Full reset of getopt(3) before a handler parses its own words.
void reset_option_parser();

// The "?" row: lists the rows of command_table, beside which it is defined.
int cmd_help(int argc, char **argv, char **output);
