// SPDX-License-Identifier: Apache-2.0
#include "shell/interp.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "base/free_deleter.h"
#include "shell/line_editor.h"
#include "shell/shell.h"

namespace {

// Turns one line of text into one handler call. A copy of the line is cut into words in place, and
// the first word is looked up in command_table, then among the leave words, and otherwise counted
// as unknown. A static initialiser installs run_command_line as the command runner, and the script
// functions pass their files to that runner's module.
bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Splits text in place. Returns the word count, or -1 when a 257th word begins.
int split_words(char *text, char **words) {
  int count = 0;
  char *p = text;
  for (;;) {
    while (is_separator(*p)) *p++ = '\0';
    if (*p == '\0') break;
    // Tested only when another word begins, so 256 words followed by blanks still pass; the
    // array's extra slot takes the closing null.
    if (count == kMaxWords) return -1;
    words[count++] = p;
    while (*p && !is_separator(*p)) p++;
  }
  words[count] = nullptr;
  return count;
}

bool is_leave_word(const char *word) {
  for (const char *leave : kLeaveWords)
    if (strcmp(word, leave) == 0) return true;
  return false;
}

unsigned unknown_commands = 0;

// Lines run from below the shell come here from the start.
[[maybe_unused]] const bool runner_installed = (command_runner_install(run_command_line), true);

}  // namespace

unsigned unknown_commands_said() { return unknown_commands; }

const CommandEntry *command_lookup(const char *word) {
  for (const CommandEntry *row = command_table; row->handler; row++)
    if (strcmp(row->name, word) == 0) return row;
  return nullptr;
}

void reset_option_parser() {
  // glibc re-initialises getopt completely when optind is 0.
  optind = 0;
  opterr = 1;
}

int run_command_line(const char *line, char **output) {
  MallocPtr<char> copy(strdup(line));
  if (!copy) {
    fputs("Unable to allocate memory!  Abort! Abort!\n", stderr);
    return kCommandNoMemory;
  }

  // These point into copy, so a handler's argv is valid only until this function returns.
  char *words[kMaxWords + 1];
  int count = split_words(copy.get(), words);
  if (count < 0) {
    fputs("Too many arguments.\n", stderr);
    return kCommandFailed;
  }
  if (count == 0 || words[0][0] == '#') return 0;

  if (history_enabled) line_editor_add_history(line);

  if (const CommandEntry *row = command_lookup(words[0])) {
    // An earlier handler may have left optind beyond its own words, which would make this one skip
    // options.
    reset_option_parser();
    int status = row->handler(count, words, output);
    if (status != 0) fprintf(stderr, "%s returned %d\n", words[0], status);
    return status;
  }
  if (is_leave_word(words[0])) {
    shell_exit();
    return 0;
  }
  fprintf(stderr, "%s - unknown command.\n", words[0]);
  // The status stays 0, so this count is how run_strict_command_line notices the unknown word.
  unknown_commands++;
  return 0;
}

int run_script_file(const char *path, bool stop_at_failure) {
  return command_runner_run_file(path, stop_at_failure);
}

int run_script_lines(FILE *file, bool stop_at_failure) {
  return command_runner_run_file_lines(file, stop_at_failure);
}
