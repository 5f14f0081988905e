// SPDX-License-Identifier: Apache-2.0
#include "shell/completion.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "base/command_words.h"
#include "shell/commands.h"
#include "shell/interp.h"
#include "shell/line_editor.h"

namespace {

// The commands that take more words, and where each finds them.
struct CommandCompletion {
  const char *command;
  const CommandWords &(*words)();
};

constexpr CommandCompletion kCommandCompletions[] = {
    {"hci", hci_command_words},     {"bcm", bcm_command_words},     {"ulx", ulx_command_words},
    {"device", device_command_words}, {"power", power_command_words}, {"reset", line_command_words},
    {"wake", line_command_words},
};

const CommandWords *words_of(std::string_view command) {
  for (const CommandCompletion &row : kCommandCompletions)
    if (command == row.command) return &row.words();
  return nullptr;
}

const CommandWord *find_word(const CommandWords &words, std::string_view text) {
  for (const CommandWord &word : words)
    if (text == word.text) return &word;
  return nullptr;
}

std::vector<std::string> split(const char *text) {
  std::vector<std::string> words;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return words;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const CommandEntry *row = command_table; row->handler; row++) names.emplace_back(row->name);
  for (const char *word : kLeaveWords) names.emplace_back(word);
  return names;
}

std::vector<std::string> starting_with(const std::vector<std::string> &words, const char *text) {
  std::vector<std::string> found;
  for (const std::string &word : words)
    if (word.starts_with(text)) found.push_back(word);
  return found;
}

bool is_printable(const std::string &word) {
  for (unsigned char c : word)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool is_directory(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The matches the editor's generator walks through.
std::vector<std::string> offered;

char *next_match(const char *, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  return next < offered.size() ? strdup(offered[next++].c_str()) : nullptr;
}

}  // namespace

Completion completion_for(const char *before) {
  Completion result;
  std::vector<std::string> typed = split(before);
  if (typed.empty()) {
    result.words = command_names();
    return result;
  }
  const CommandWords *words = words_of(typed[0]);
  if (!words) return result;
  if (typed.size() >= 2) {
    // The word after an option that takes a value is that value.
    const CommandWord *previous = find_word(*words, typed.back());
    if (previous && previous->takes_value) {
      result.files = previous->takes_path;
      return result;
    }
  }
  // Subcommands and line words come first; options may come anywhere.
  for (const CommandWord &word : *words)
    if (typed.size() == 1 || word.text[0] == '-') result.words.push_back(word.text);
  return result;
}

char **complete_at_prompt(const char *text, int start, int) {
  std::string before = std::string(line_editor_buffer()).substr(0, static_cast<size_t>(start));
  Completion completion = completion_for(before.c_str());
  std::vector<std::string> found =
      completion.files ? line_editor_file_names(text) : starting_with(completion.words, text);
  // A file name the editor expanded (a leading ~) is left to the editor, which replaces the word.
  if (found.size() == 1 && found[0].starts_with(text) && is_printable(found[0])) {
    // Completed here, so the editor rings no bell: a directory gets its '/',
    // anything else the blank before the next word.
    std::string rest = found[0].substr(strlen(text));
    if (!is_directory(found[0])) rest += ' ';
    else if (found[0].back() != '/') rest += '/';
    line_editor_type(rest.c_str());
    return nullptr;
  }
  offered = std::move(found);
  return offered.empty() ? nullptr : line_editor_matches(text, next_match);
}
