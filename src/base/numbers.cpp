// SPDX-License-Identifier: Apache-2.0
#include "base/numbers.h"

#include <cstdlib>

// Turns typed words and single hex digits into numbers; the word "010" reads as 8 and "0x10" as
// 16.
unsigned long parse_auto_ulong(const char *word) { return strtoul(word, nullptr, 0); }

long parse_auto_long(const char *word) { return strtol(word, nullptr, 0); }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
