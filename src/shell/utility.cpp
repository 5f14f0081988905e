// SPDX-License-Identifier: Apache-2.0
#include "shell/utility.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/numbers.h"
#include "base/sleep.h"
#include "shell/interp.h"

int run_command_words(int count, char **words, char **output) {
  if (count < 1) return 1;
  const CommandEntry *row = command_lookup(words[0]);
  if (!row) return 1;
  return row->handler(count, words, output);
}

namespace {

// strtoul takes "-5" for a huge count; a wait cannot be negative.
bool negative_count(const char *word) {
  while (*word == ' ' || (*word >= '\t' && *word <= '\r')) word++;
  return *word == '-';
}

}  // namespace

int cmd_msleep(int argc, char **argv, char **) {
  if (argc != 2 || negative_count(argv[1])) {
    fputs("usage: msleep <msec>\n", stderr);
    return 1;
  }
  // The sleep is a 32-bit microsecond count: 4294967 ms is the most it holds.
  uint32_t microseconds = static_cast<uint32_t>(parse_auto_ulong(argv[1]) * 1000UL);
  if (microseconds != 0) sleep_us(microseconds);
  return 0;
}

namespace {

int if_usage() {
  fputs("usage: if <test> ? a : b\n", stderr);
  return 1;
}

int find_word(int from, int argc, char **argv, const char *word) {
  for (int i = from; i < argc; i++)
    if (strcmp(argv[i], word) == 0) return i;
  return -1;
}

// Runs a slice of the word array; each slice starts with a fresh option parser.
int run_slice(int count, char **words, char **output) {
  reset_option_parser();
  return run_command_words(count, words, output);
}

}  // namespace

int cmd_if(int argc, char **argv, char **output) {
  if (argc < 6) return if_usage();
  int question = find_word(1, argc, argv, "?");
  // No "?" at all, or nothing to test: a malformed line, not a test that failed.
  if (question < 0 || question == 1) return if_usage();
  int colon = find_word(question + 1, argc, argv, ":");
  int first_begin = question + 1;
  int first_end = colon < 0 ? argc : colon;
  int second_begin = colon < 0 ? argc : colon + 1;

  int test = run_slice(question - 1, argv + 1, nullptr);
  if (test != 0) {
    if (first_end == first_begin) return 1;
    return run_slice(first_end - first_begin, argv + first_begin, output);
  }
  if (argc == second_begin) return 0;
  return run_slice(argc - second_begin, argv + second_begin, output);
}

int cmd_true(int, char **, char **) { return 0; }

int cmd_false(int, char **, char **) { return 1; }

int cmd_echo(int argc, char **argv, char **output) {
  size_t length = 0;
  for (int i = 1; i < argc; i++) {
    fprintf(stderr, " %s", argv[i]);
    length += strlen(argv[i]) + 1;
  }
  fputc('\n', stderr);
  if (!output) return 0;
  *output = nullptr;
  if (argc < 2) return 0;
  // Each word followed by one blank, the last one included.
  char *text = static_cast<char *>(malloc(length + 1));
  if (!text) return 0;
  char *p = text;
  for (int i = 1; i < argc; i++) {
    size_t n = strlen(argv[i]);
    memcpy(p, argv[i], n);
    p[n] = ' ';
    p += n + 1;
  }
  *p = '\0';
  *output = text;
  return 0;
}
