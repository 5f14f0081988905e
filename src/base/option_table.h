// SPDX-License-Identifier: Apache-2.0
// getopt's option string and the lookup of a row by its letter, both from one
// table of option rows (each with `letter` and `takes_value`), so that the
// letters getopt accepts and the rows that run them cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <unistd.h>

// "+" (stop at the first word that is not an option), then each row's letter,
// with ':' after those that take a value.
template <typename Row, size_t N>
std::string option_letters(const Row (&rows)[N]) {
  std::string letters = "+";
  for (const Row &row : rows) {
    letters += row.letter;
    if (row.takes_value) letters += ':';
  }
  return letters;
}

// The row of letter, or null.
template <typename Row, size_t N>
const Row *option_row(const Row (&rows)[N], int letter) {
  for (const Row &row : rows)
    if (row.letter == letter) return &row;
  return nullptr;
}

// The row of getopt's next option in argv (letters from option_letters(rows));
// an unknown letter or a missing value ('?') has had getopt's own message and
// is passed over; any other letter without a row is reported as "Invalid
// option". Null once the options end.
template <typename Row, size_t N>
const Row *next_option(const Row (&rows)[N], const std::string &letters, int argc, char **argv) {
  int letter;
  while ((letter = getopt(argc, argv, letters.c_str())) != -1) {
    if (const Row *row = option_row(rows, letter)) return row;
    if (letter == '?') continue;  // one message per bad option: getopt's
    fprintf(stderr, "Invalid option '%c'\n", letter);
  }
  return nullptr;
}
