// SPDX-License-Identifier: Apache-2.0
// The interactive prompt's line editor. libedit is loaded on the first call,
// so the other modes start without it; when it cannot be loaded the prompt
// says so once and reads plain lines instead.
#pragma once

#include <string>
#include <vector>

// What Tab offers for the word being typed: line holds the text before it.
using CompletionSource = char **(*)(const char *text, int start, int end);

// Names the program to the editor, hands it the completion source and lets
// the process's own SIGINT handler see Ctrl-C. Loads the editor.
void line_editor_start(const char *name, CompletionSource source);

// One line typed at the prompt (malloc'd), or null at end of input (at a
// terminal the prompt's line is ended first). A line during which the user
// pressed Ctrl-C comes back as typed so far; the caller looks at the
// interrupt flag (base/interrupt.h).
char *line_editor_read(const char *prompt);

// Adds a line to the editor's history; nothing without the editor.
void line_editor_add_history(const char *line);

// The whole line being edited, for a completion source; "" without the editor.
const char *line_editor_buffer();

// For a completion source: every match of text among the generator's words,
// in the editor's form (malloc'd list, first entry the common prefix), or null.
char **line_editor_matches(const char *text, char *(*generator)(const char *text, int state));

// The file names that start with text, as the editor finds them.
std::vector<std::string> line_editor_file_names(const char *text);

// Types text for the user: the editor reads it as the next keys, so it shows
// as typed. A source that completes a unique match this way and offers
// nothing keeps the editor from ringing the bell, which it does after every
// match it inserts itself. Printable text only: other keys are commands.
void line_editor_type(const char *text);
