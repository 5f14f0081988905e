// SPDX-License-Identifier: Apache-2.0
// Tab at the interactive prompt: command names, then the command's own words
// (subcommands, options, on/off/pulse), and file names after an option whose
// value is a path.
#pragma once

#include <string>
#include <vector>

struct Completion {
  std::vector<std::string> words;  // every word that may stand here
  bool files = false;              // file names instead
};

// What may stand in the word that starts after before (the line's text up
// to that word).
Completion completion_for(const char *before);

// The line editor's completion source (shell/line_editor.h).
char **complete_at_prompt(const char *text, int start, int end);
