// SPDX-License-Identifier: Apache-2.0
// The words Tab offers after a command's name at the interactive prompt.
// Each subsystem builds its list from the table its command parses with, so
// the two cannot drift apart.
#pragma once

#include <cstring>
#include <string>
#include <vector>

struct CommandWord {
  std::string text;  // "-w", "reset", "on"; options start with '-'
  bool takes_value;  // the word after it is this option's value
  bool takes_path;   // and that value names a file
};

using CommandWords = std::vector<CommandWord>;

// An option's word: '-' and its letter; path_letters are the options whose
// value names a file.
inline CommandWord option_word(char letter, bool takes_value, const char *path_letters) {
  bool takes_path = takes_value && strchr(path_letters, letter) != nullptr;
  return {std::string{'-', letter}, takes_value, takes_path};
}
