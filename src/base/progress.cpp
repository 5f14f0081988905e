// SPDX-License-Identifier: Apache-2.0
#include "base/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Redrawing every record would slow a download down; a few times a second is enough to watch.
constexpr double kRedrawSeconds = 0.1;
// Columns of a terminal that does not tell its width.
constexpr size_t kDefaultColumns = 80;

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
  size_t visible = 0;     // columns the line takes on the screen now; 0: cleared
  bool at_start = true;   // the other output so far ended its line
  // The program's streams, put back at the end; stdout only when it is the same terminal.
  FILE *real_stderr = nullptr;
  FILE *real_stdout = nullptr;
};

Progress progress;

double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A total the download outgrew is shown as what was sent.
size_t total_or(size_t total, size_t done) { return total > done ? total : done; }

void write_all(const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The terminal's width less one column, so that the line never wraps.
size_t line_room() {
  winsize size{};
  size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kDefaultColumns;
  return columns > 1 ? columns - 1 : 1;
}

// Blanks the line and puts the cursor back at its start.
void clear_line() {
  if (progress.visible == 0) return;
  std::string blank = "\r" + std::string(progress.visible, ' ') + "\r";
  write_all(blank.data(), blank.size());
  progress.visible = 0;
}

void draw(double now) {
  Progress &p = progress;
  char text[256];
  if (p.total_records || p.total_bytes)
    snprintf(text, sizeof text, "%s: record %zu of %zu, %zu of %zu bytes, %.1f s", p.what, p.records,
             total_or(p.total_records, p.records), p.bytes, total_or(p.total_bytes, p.bytes), now - p.started);
  else
    snprintf(text, sizeof text, "%s: record %zu, %zu bytes, %.1f s", p.what, p.records, p.bytes, now - p.started);
  size_t length = std::min(strlen(text), line_room());
  clear_line();
  // Other output that did not end its line keeps it: the progress goes below.
  std::string line = p.at_start ? "\r" : "\n";
  line.append(text, length);
  write_all(line.data(), line.size());
  p.visible = length;
  p.at_start = true;
  p.drawn = now;
}

// What the program writes to the terminal while the line is up: the line
// goes first, so the output starts on a clean line, and comes back at the
// next record.
ssize_t write_below_line(void *, const char *data, size_t size) {
  clear_line();
  write_all(data, size);
  if (size > 0) progress.at_start = data[size - 1] == '\n';
  return static_cast<ssize_t>(size);
}

// Standard output and standard error show on the same terminal.
bool same_terminal(int a, int b) {
  struct stat one {}, other {};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &one) == 0 && fstat(b, &other) == 0 &&
         one.st_rdev == other.st_rdev;
}

// Every stream that shows on the line's terminal goes through write_below_line,
// whichever code writes to it.
FILE *below_line_stream() {
  cookie_io_functions_t functions{nullptr, write_below_line, nullptr, nullptr};
  FILE *stream = fopencookie(nullptr, "w", functions);
  if (stream) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

void take_streams() {
  Progress &p = progress;
  fflush(stderr);
  fflush(stdout);
  if (FILE *err = below_line_stream()) {
    p.real_stderr = stderr;
    stderr = err;
  }
  if (!same_terminal(STDOUT_FILENO, STDERR_FILENO)) return;
  if (FILE *out = below_line_stream()) {
    p.real_stdout = stdout;
    stdout = out;
  }
}

void give_streams_back() {
  Progress &p = progress;
  if (p.real_stderr) {
    fclose(stderr);
    stderr = p.real_stderr;
  }
  if (p.real_stdout) {
    fclose(stdout);
    stdout = p.real_stdout;
  }
  p.real_stderr = p.real_stdout = nullptr;
}

}  // namespace

void progress_begin(const char *what, size_t total_records, size_t total_bytes) {
  progress_end();
  progress = Progress{};
  progress.running = true;
  progress.shown = isatty(STDERR_FILENO) == 1;
  progress.what = what;
  progress.total_records = total_records;
  progress.total_bytes = total_bytes;
  progress.started = seconds_now();
  if (!progress.shown) return;
  take_streams();
  draw(progress.started);
}

void progress_record(size_t bytes) {
  Progress &p = progress;
  if (!p.running) return;
  p.records++;
  p.bytes += bytes;
  if (!p.shown) return;
  double now = seconds_now();
  if (now - p.drawn >= kRedrawSeconds || p.records == p.total_records || p.visible == 0) draw(now);
}

void progress_end() {
  Progress &p = progress;
  if (!p.running) return;
  if (p.shown) {
    give_streams_back();
    draw(seconds_now());
    fputc('\n', stderr);
  }
  p.running = false;
}

bool progress_running() { return progress.running; }
