// SPDX-License-Identifier: Apache-2.0
#include "base/progress.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "base/terminal_writer.h"

namespace {

// Redrawing every record would slow a download down; a few times a second is enough to watch.
constexpr double kRedrawSeconds = 0.1;

// State of the one progress line, shared by the functions below: progress_begin resets it,
// progress_record counts and redraws, progress_end clears running and leaves the counts.
struct Progress {
  bool running = false;
  bool shown = false;  // standard error is a terminal
  const char *what = "";
  size_t total_records = 0;
  size_t total_bytes = 0;
  size_t records = 0;
  size_t bytes = 0;
  double started = 0;
  double drawn = 0;
};

Progress progress;

double seconds_now() {
  // The monotonic clock keeps the elapsed time right when the system's date is changed.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A total the download outgrew is shown as what was sent.
size_t total_or(size_t total, size_t done) { return total > done ? total : done; }

// What the line shows at now.
std::string line_text(double now) {
  const Progress &p = progress;
  char text[256];
  if (p.total_records || p.total_bytes)
    snprintf(text, sizeof text, "%s: record %zu of %zu, %zu of %zu bytes, %.1f s", p.what, p.records,
             total_or(p.total_records, p.records), p.bytes, total_or(p.total_bytes, p.bytes), now - p.started);
  else
    snprintf(text, sizeof text, "%s: record %zu, %zu bytes, %.1f s", p.what, p.records, p.bytes, now - p.started);
  return text;
}

void draw(double now) {
  term_line_draw(line_text(now).c_str());
  progress.drawn = now;
}

}  // namespace

void progress_begin(const char *what, size_t total_records, size_t total_bytes) {
  // A line still running is finished first, as the reset below would lose its counts.
  progress_end();
  progress = Progress{};
  progress.running = true;
  // Only the pointer is kept, so the text must stay valid until the line has ended.
  progress.what = what;
  progress.total_records = total_records;
  progress.total_bytes = total_bytes;
  progress.started = seconds_now();
  progress.shown = term_line_begin();
  if (progress.shown) draw(progress.started);
}

void progress_record(size_t bytes) {
  Progress &p = progress;
  if (!p.running) return;
  p.records++;
  p.bytes += bytes;
  if (!p.shown) return;
  double now = seconds_now();
  // The last expected record is drawn at once, as is one that finds the line gone from view;
  // others wait out the redraw interval.
  if (now - p.drawn >= kRedrawSeconds || p.records == p.total_records || !term_line_visible()) draw(now);
}

void progress_end() {
  Progress &p = progress;
  if (!p.running) return;
  // The text is built afresh, so the final line includes records that came too soon to be drawn.
  if (p.shown) term_line_end(line_text(seconds_now()).c_str());
  p.running = false;
}

bool progress_running() { return progress.running; }
