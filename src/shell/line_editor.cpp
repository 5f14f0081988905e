// SPDX-License-Identifier: Apache-2.0
#include "shell/line_editor.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "base/interrupt.h"

namespace {

constexpr const char kEditorLibrary[] = "libedit.so.2";

// The key a Ctrl-C at the prompt turns into: it ends the line, which the
// caller then drops, so the user gets a fresh prompt.
constexpr int kAcceptKey = '\n';

using Generator = char *(*)(const char *, int);

// libedit's readline-compatible calls and settings, resolved by name.
struct Editor {
  char *(*readline)(const char *prompt);
  int (*add_history)(const char *line);
  char **(*completion_matches)(const char *text, Generator generator);
  char *(*filename_completion)(const char *text, int state);
  const char **readline_name;
  CompletionSource *attempted_completion;
  int *attempted_completion_over;
  int (**getc_function)(FILE *in);
  int *catch_signals;
  char **line_buffer;
};

struct EditorSymbol {
  const char *name;
  size_t offset;
};

constexpr EditorSymbol kEditorSymbols[] = {
    {"readline", offsetof(Editor, readline)},
    {"add_history", offsetof(Editor, add_history)},
    {"rl_completion_matches", offsetof(Editor, completion_matches)},
    {"rl_filename_completion_function", offsetof(Editor, filename_completion)},
    {"rl_readline_name", offsetof(Editor, readline_name)},
    {"rl_attempted_completion_function", offsetof(Editor, attempted_completion)},
    {"rl_attempted_completion_over", offsetof(Editor, attempted_completion_over)},
    {"rl_getc_function", offsetof(Editor, getc_function)},
    {"rl_catch_signals", offsetof(Editor, catch_signals)},
    {"rl_line_buffer", offsetof(Editor, line_buffer)},
};

Editor editor;
// Keys the program typed for the user (a completed word), read before the terminal.
std::string typed_keys;
CompletionSource completion_source = nullptr;
bool editor_tried = false;
bool editor_loaded = false;

bool load_editor() {
  if (editor_tried) return editor_loaded;
  editor_tried = true;
  void *handle = dlopen(kEditorLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "tarnwick: cannot load the line editor (%s); reading plain lines\n", dlerror());
    return false;
  }
  for (const EditorSymbol &symbol : kEditorSymbols) {
    void *address = dlsym(handle, symbol.name);
    if (!address) {
      fprintf(stderr, "tarnwick: %s has no %s; reading plain lines\n", kEditorLibrary, symbol.name);
      dlclose(handle);
      return false;
    }
    memcpy(reinterpret_cast<char *>(&editor) + symbol.offset, &address, sizeof address);
  }
  editor_loaded = true;
  return true;
}

// The editor's key reader: a signal that is not the user's interrupt is no
// key, so the read goes on.
int prompt_getc(FILE *in) {
  if (!typed_keys.empty()) {
    unsigned char key = static_cast<unsigned char>(typed_keys.front());
    typed_keys.erase(0, 1);
    return key;
  }
  for (;;) {
    unsigned char key;
    ssize_t n = read(fileno(in), &key, 1);
    if (n == 1) return key;
    if (n < 0 && errno == EINTR) {
      if (interrupt_requested()) return kAcceptKey;
      continue;
    }
    return EOF;
  }
}

// The editor falls back to file names where a source offers nothing; here
// the source alone decides.
char **complete_from_source(const char *text, int start, int end) {
  *editor.attempted_completion_over = 1;
  return completion_source ? completion_source(text, start, end) : nullptr;
}

// Without the editor: the prompt (at a terminal, as the editor does), then
// one line without its end.
char *read_plain_line(const char *prompt) {
  if (isatty(STDIN_FILENO)) fputs(prompt, stdout);
  char *line = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t n = getline(&line, &capacity, stdin);
    if (n >= 0) {
      if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
      return line;
    }
    if (errno == EINTR && !feof(stdin)) {
      clearerr(stdin);
      if (interrupt_requested()) {
        fputc('\n', stdout);
        free(line);
        return strdup("");
      }
      continue;
    }
    free(line);
    return nullptr;
  }
}

}  // namespace

void line_editor_start(const char *name, CompletionSource source) {
  if (!load_editor()) return;
  *editor.readline_name = name;
  completion_source = source;
  *editor.attempted_completion = complete_from_source;
  *editor.getc_function = prompt_getc;
  *editor.catch_signals = 0;  // Ctrl-C goes to the shell's own handler
}

char *line_editor_read(const char *prompt) {
  char *line = load_editor() ? editor.readline(prompt) : read_plain_line(prompt);
  // End of input at a terminal leaves the cursor after the prompt: end that
  // line, so whatever comes next (the caller's own prompt) starts a fresh one.
  if (!line && isatty(STDIN_FILENO)) fputc('\n', stdout);
  return line;
}

void line_editor_add_history(const char *line) {
  if (load_editor()) editor.add_history(line);
}

const char *line_editor_buffer() {
  return editor_loaded && *editor.line_buffer ? *editor.line_buffer : "";
}

char **line_editor_matches(const char *text, Generator generator) {
  if (!editor_loaded) return nullptr;
  return editor.completion_matches(text, generator);
}

std::vector<std::string> line_editor_file_names(const char *text) {
  std::vector<std::string> names;
  if (!editor_loaded) return names;
  for (int state = 0;; state++) {
    char *name = editor.filename_completion(text, state);
    if (!name) break;
    names.emplace_back(name);
    free(name);
  }
  return names;
}

void line_editor_type(const char *text) {
  if (editor_loaded) typed_keys += text;
}
