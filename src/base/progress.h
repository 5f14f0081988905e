// SPDX-License-Identifier: Apache-2.0
// A progress line for long downloads: one line on standard error, updated in
// place, shown only when standard error is a terminal (scripts and logs see
// nothing), cut to the terminal's width. It is drawn by the terminal writer
// (base/terminal_writer.h), which every message that may come meanwhile goes
// through, so other output never runs into it. Used by the Broadcom and Ulx
// downloads.
#pragma once

#include <cstddef>

// Starts a line for what (e.g. "Downloading"); totals of 0 are unknown.
void progress_begin(const char *what, size_t total_records, size_t total_bytes);
// One more record of length bytes sent and acknowledged.
void progress_record(size_t bytes);
// Finishes the line; nothing when no line is running.
void progress_end();
// True between progress_begin and progress_end.
bool progress_running();
