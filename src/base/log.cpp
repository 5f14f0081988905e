#include "base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

#include "tarnwick_settings.h"

namespace {

struct LogState {
  std::mutex lock;  // the service watchdog logs from its own thread
  bool opened = false;
  FILE *sink = nullptr;
  bool capturing = false;
  std::string captured;
  bool holding = false;
  std::string held;
  size_t held_count = 0;
};

LogState &state() {
  static LogState s;
  return s;
}

int syslog_priority(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return LOG_NOTICE;
    case LogLevel::Info: return LOG_INFO;
    case LogLevel::Debug: return LOG_DEBUG;
    case LogLevel::Error: return LOG_ERR;
  }
  return LOG_NOTICE;
}

void open_sink(LogState &s) {
  const char *where = getenv("TARNWICK_LOG");
  if (!where || !*where) return;
  if (strcmp(where, "stderr") == 0) {
    s.sink = stderr;
    return;
  }
  s.sink = fopen(where, "a");
  if (!s.sink) {
    fprintf(stderr, "tarnwick: cannot open log file %s: %s\n", where, strerror(errno));
    return;
  }
  setvbuf(s.sink, nullptr, _IOLBF, 0);
}

void ensure_open(LogState &s) {
  if (s.opened) return;
  s.opened = true;
  openlog(settings::kLogSubsystem, LOG_PID, LOG_DAEMON);
  open_sink(s);
}

}  // namespace

const char *log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return "default";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Error: return "error";
  }
  return "default";
}

void log_message(const char *category, LogLevel level, const char *fmt, ...) {
  int saved_errno = errno;  // callers log and then report errno
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  va_end(ap);
  // One message is one line: a text written with its own line end loses it.
  size_t end = strlen(text);
  if (end > 0 && text[end - 1] == '\n') text[end - 1] = '\0';

  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ensure_open(s);
  syslog(syslog_priority(level), "%s: %s", category, text);
  if (s.sink || s.capturing) {
    std::string line = std::string(log_level_name(level)) + ' ' + category + ": " + text + '\n';
    if (s.sink) fputs(line.c_str(), s.sink);
    if (s.capturing) s.captured += line;
  }
  if (s.holding && level == LogLevel::Error && s.held_count++ < kLogHeldErrorsMax)
    (s.held += text) += '\n';
  errno = saved_errno;
}

void log_hold_errors(bool hold) {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.holding = hold;
}

void log_show_held_errors() {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  fputs(s.held.c_str(), stderr);
  if (s.held_count > kLogHeldErrorsMax)
    fprintf(stderr, "(%zu more errors in the system log)\n", s.held_count - kLogHeldErrorsMax);
  s.held.clear();
  s.held_count = 0;
}

void log_capture_begin() {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.capturing = true;
  s.captured.clear();
}

std::string log_capture_end() {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.capturing = false;
  return std::move(s.captured);
}
