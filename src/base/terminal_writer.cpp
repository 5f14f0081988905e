// SPDX-License-Identifier: Apache-2.0
#include "base/terminal_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Columns of a terminal that does not tell its width.
constexpr size_t kDefaultColumns = 80;

struct StatusLine {
  bool up = false;
  bool stdout_shares = false;  // standard output shows on the line's terminal
  size_t visible = 0;          // columns the line takes on the screen now; 0: blanked
  bool at_start = true;        // the other output so far ended its line
};

StatusLine status;

void write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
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
void blank_line() {
  if (status.visible == 0) return;
  std::string blank = "\r" + std::string(status.visible, ' ') + "\r";
  write_all(STDERR_FILENO, blank.data(), blank.size());
  status.visible = 0;
}

bool same_terminal(int a, int b) {
  struct stat one {}, other {};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &one) == 0 && fstat(b, &other) == 0 &&
         one.st_rdev == other.st_rdev;
}

bool shows_on_line(FILE *stream) {
  return status.up && (stream == stderr || (stream == stdout && status.stdout_shares));
}

}  // namespace

bool term_line_begin() {
  status = StatusLine{};
  if (isatty(STDERR_FILENO) != 1) return false;
  // What the streams hold goes out before the line.
  fflush(stderr);
  fflush(stdout);
  status.up = true;
  status.stdout_shares = same_terminal(STDOUT_FILENO, STDERR_FILENO);
  return true;
}

void term_line_draw(const char *text) {
  if (!status.up) return;
  size_t length = std::min(strlen(text), line_room());
  blank_line();
  // Other output that did not end its line keeps it: the status goes below.
  std::string line = status.at_start ? "\r" : "\n";
  line.append(text, length);
  write_all(STDERR_FILENO, line.data(), line.size());
  status.visible = length;
  status.at_start = true;
}

void term_line_end(const char *text) {
  if (!status.up) return;
  term_line_draw(text);
  status = StatusLine{};
  fputc('\n', stderr);
}

bool term_line_visible() { return status.visible > 0; }

void term_write(FILE *stream, const char *data, size_t length) {
  if (!shows_on_line(stream)) {
    fwrite(data, 1, length, stream);
    return;
  }
  fflush(stream);
  blank_line();
  write_all(fileno(stream), data, length);
  if (length > 0) status.at_start = data[length - 1] == '\n';
}

void term_printf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (!shows_on_line(stream)) {
    vfprintf(stream, format, args);
    va_end(args);
    return;
  }
  char *text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  if (length < 0) return;
  term_write(stream, text, static_cast<size_t>(length));
  free(text);
}

void term_perror(const char *what) {
  int err = errno;
  if (!shows_on_line(stderr)) {
    perror(what);
  } else {
    std::string text = what && *what ? std::string(what) + ": " : std::string();
    (text += strerror(err)) += '\n';
    term_write(stderr, text.data(), text.size());
  }
  errno = err;
}
