// SPDX-License-Identifier: Apache-2.0
// The one writer of the terminal while a status line (a download's progress)
// is up. The line lives on standard error and shows only when that is a
// terminal. Text for the same terminal (standard error, and standard output
// when it shows there too) must go through term_write, term_printf or
// term_perror while the line may be up: the line is blanked first, so the
// text starts on a clean line and never runs into it, and the next draw puts
// the line back below the text. Text for any other place, and all text while
// no line is up, goes to its stream unchanged.
#pragma once

#include <cstddef>
#include <cstdio>

// Puts a status line up; false, and nothing is ever drawn, when standard
// error is no terminal.
bool term_line_begin();
// Shows text as the line in place of what it showed, cut to one column less
// than the terminal's width so that it never wraps. Nothing when no line is up.
void term_line_draw(const char *text);
// Shows text a last time and ends its line, which stays on the screen.
void term_line_end(const char *text);
// True while the line is up and on the screen: other output blanks it.
bool term_line_visible();

// Writes length bytes of data to stream (stdout or stderr, or any other).
void term_write(FILE *stream, const char *data, size_t length);
// fprintf through term_write.
void term_printf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// perror through term_write; errno is kept.
void term_perror(const char *what);
