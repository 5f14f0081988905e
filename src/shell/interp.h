// The command interpreter: one line in, one handler called.
#pragma once

#include <cstdio>

// A command's handler. output is null or the address of a text pointer the
// caller cleared; a handler with a result text stores a malloc'd text there.
using CommandHandler = int (*)(int argc, char **argv, char **output);

struct CommandEntry {
  const char *name;
  const char *help;
  CommandHandler handler;
};

// Rows in table order, ended by a row of nulls.
extern const CommandEntry command_table[];

inline constexpr int kMaxWords = 256;

// Splits line on blanks and tabs and runs the handler of its first word.
int run_command_line(const char *line, char **output);

// Runs every line of a text file; 0, or 3 when it cannot be opened.
int run_script_file(const char *path);

// Announces path on standard error and runs every line of file, already open
// on it; run_script_file after its open.
void run_open_script(const char *path, FILE *file);

// Runs every line of an open file, at most 1023 characters a piece, ignoring
// the statuses; without a line buffer it runs nothing.
void run_script_lines(FILE *file);

// The row whose name is exactly word, or null.
const CommandEntry *command_lookup(const char *word);

// Full reset of getopt(3) before a handler parses its own words.
void reset_option_parser();

int cmd_help(int argc, char **argv, char **output);

// Stand-in handler for a row whose command this build does not have yet.
int cmd_unavailable(int argc, char **argv, char **output);
