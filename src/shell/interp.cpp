#include "shell/interp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>

#include <editline/readline.h>

#include "shell/shell.h"

namespace {

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Splits text in place. Returns the word count, or -1 when a 257th word begins.
int split_words(char *text, char **words) {
  int count = 0;
  char *p = text;
  for (;;) {
    while (is_separator(*p)) *p++ = '\0';
    if (*p == '\0') break;
    if (count == kMaxWords) return -1;
    words[count++] = p;
    while (*p && !is_separator(*p)) p++;
  }
  words[count] = nullptr;
  return count;
}

}  // namespace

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
  std::unique_ptr<char, FreeDeleter> copy(strdup(line));
  if (!copy) {
    fputs("Unable to allocate memory!  Abort! Abort!\n", stderr);
    return 2;
  }

  char *words[kMaxWords + 1];
  int count = split_words(copy.get(), words);
  if (count < 0) {
    fputs("Too many arguments.\n", stderr);
    return 1;
  }
  if (count == 0 || words[0][0] == '#') return 0;

  if (history_enabled) add_history(line);

  if (const CommandEntry *row = command_lookup(words[0])) {
    reset_option_parser();
    int status = row->handler(count, words, output);
    if (status != 0) fprintf(stderr, "%s returned %d\n", words[0], status);
    return status;
  }
  if (strcmp(words[0], "quit") == 0 || strcmp(words[0], "exit") == 0) {
    shell_exit();
    return 0;
  }
  fprintf(stderr, "%s - unknown command.\n", words[0]);
  return 0;
}

int run_script_file(const char *path, bool stop_at_failure) {
  FILE *file = fopen(path, "r");
  if (!file) {
    fprintf(stderr, "Unable to open file %s.\n", path);
    return 3;
  }
  fprintf(stderr, "Running %s.\n", path);
  int status = run_script_lines(file, stop_at_failure);
  fclose(file);
  return status;
}

int run_script_lines(FILE *file, bool stop_at_failure) {
  constexpr size_t kLineBufferSize = 1024;
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(malloc(kLineBufferSize)));
  if (!buffer) return 0;
  char *line = buffer.get();
  while (fgets(line, kLineBufferSize, file)) {
    size_t length = strlen(line);
    if (length == 0) continue;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    int status = run_command_line(line, nullptr);
    if (stop_at_failure && status != 0) return status;
  }
  return 0;
}

int cmd_help(int, char **, char **) {
  fputs("Tarnwick Help\n", stderr);
  for (const CommandEntry *row = command_table; row->handler; row++)
    fprintf(stderr, "  %-16s : %s\n", row->name, row->help);
  fputs("Give any commands '-h' for more details.\n", stderr);
  return 0;
}

int cmd_unavailable(int, char **argv, char **) {
  fprintf(stderr, "%s: not available in this build.\n", argv[0]);
  return 1;
}
