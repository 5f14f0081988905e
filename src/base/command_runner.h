// SPDX-License-Identifier: Apache-2.0
// Running a command line from below the shell: the board sequences (and any
// other code under the shell) run their script lines through the runner the
// program installed, so they never include the interpreter. The shell's
// interpreter installs run_command_line here before anything runs.
#pragma once

#include <cstdio>

#include "base/command_status.h"

// A command's handler. output is null or the address of a text pointer the
// caller cleared; a handler with a result text stores a malloc'd text there.
using CommandHandler = int (*)(int argc, char **argv, char **output);

// Runs one command line; the command's status. output as for a handler.
using CommandLineRunner = int (*)(const char *line, char **output);

// Installs the runner every call below goes through; null uninstalls it.
void command_runner_install(CommandLineRunner runner);
CommandLineRunner command_runner_installed();

// Runs one line through the installed runner; kCommandFailed with a message
// on standard error when none is installed.
int command_runner_run(const char *line, char **output);

// Runs every line of an open file, at most 1023 characters a piece, ignoring
// the statuses (0); without a line buffer it runs nothing. With
// stop_at_failure the first failing line ends the run with its status.
int command_runner_run_file_lines(FILE *file, bool stop_at_failure = false);

// Runs every line of a text file ("Running <path>." first); its lines' result
// as above, or kScriptNotOpened after "Unable to open file <path>." when it
// cannot be opened.
int command_runner_run_file(const char *path, bool stop_at_failure = false);

// The same for a file its caller has opened (and checked) already.
int command_runner_run_open_file(const char *path, FILE *file, bool stop_at_failure = false);

// Stand-in handler for a row whose command this build does not have yet.
int cmd_unavailable(int argc, char **argv, char **output);
