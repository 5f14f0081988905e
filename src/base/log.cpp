// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "base/safe_open.h"
#include "base/terminal_writer.h"
#include "tarnwick_settings.h"

namespace {

struct LogState {
  std::mutex lock;  // the service watchdog logs from its own thread
  bool opened = false;
  bool logger_up = false;  // a system logger listened when the log was opened
  FILE *sink = nullptr;
  std::string sink_refused;  // why TARNWICK_LOG is not used, logged once
  std::atomic<int> sink_fd{-1};  // for log_message_now, which takes no lock
  bool capturing = false;
  std::string captured;
  bool holding = false;
  bool hold_paused = false;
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

// A message's text is at most 2047 bytes; level and category fit beside it.
constexpr size_t kSinkLineSize = 2304;

// "<level> <category>: <text>\n"; its length.
size_t sink_line(char (&line)[kSinkLineSize], LogLevel level, const char *category, const char *text);

void open_sink(LogState &s) {
  const char *where = getenv("TARNWICK_LOG");
  if (!where || !*where) return;
  if (strcmp(where, "stderr") == 0) {
    s.sink = stderr;
    s.sink_fd = STDERR_FILENO;
    return;
  }
  std::string reason;
  int fd = safe_open_for_writing(where, SafeOpenMode::Append, false, &reason);
  if (fd >= 0 && !(s.sink = fdopen(fd, "a"))) {
    reason = strerror(errno);
    close(fd);
  }
  if (!s.sink) {
    fprintf(stderr, "tarnwick: cannot open log file %s: %s\n", log_printable(where).c_str(),
            log_printable(reason).c_str());
    s.sink_refused = "Log file " + log_printable(where) + " not used: " + log_printable(reason) + "; messages go to the system log only";
    return;
  }
  setvbuf(s.sink, nullptr, _IOLBF, 0);
  s.sink_fd = fileno(s.sink);
}

sockaddr_un logger_address() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  return address;
}

// Whether a system logger listens. Without one syslog(3) tries to connect
// again on every message, which is most of what a short run costs.
bool logger_listening() {
  // No socket file, no logger: cheaper to see than a refused connect.
  if (access(_PATH_LOG, F_OK) != 0 && errno == ENOENT) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = logger_address();
  bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

// Connects to the system logger once, at the first message.
void ensure_open(LogState &s) {
  if (s.opened) return;
  s.opened = true;
  s.logger_up = logger_listening();
  if (s.logger_up) openlog(settings::kLogSubsystem, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  open_sink(s);
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at the start of text (no
// overlong form, no surrogate, nothing past U+10FFFF), or 0.
size_t utf8_sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (size_t i = 1; i < length; i++)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  if (length > 2) {
    unsigned char second = byte(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
      return 0;
  }
  return length;
}

}  // namespace

std::string log_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = utf8_sequence(text);
    unsigned char c = static_cast<unsigned char>(text.front());
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7f))) {
      out += '?';
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

const char *log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return "default";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Error: return "error";
  }
  return "default";
}

namespace {

// Whether an error of this level is held for the terminal.
bool held_back(const LogState &s, LogLevel level) {
  return s.holding && !s.hold_paused && level == LogLevel::Error;
}

// Whether anything takes a message of this level: else it is not even formatted.
bool message_wanted(const LogState &s, LogLevel level) {
  return s.logger_up || s.sink || s.capturing || held_back(s, level);
}

}  // namespace

void log_message(const char *category, LogLevel level, const char *fmt, ...) {
  int saved_errno = errno;  // callers log and then report errno
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ensure_open(s);
  if (!s.sink_refused.empty()) {
    if (s.logger_up) syslog(LOG_ERR, "%s: %s", kLogTarnwick, s.sink_refused.c_str());
    if (s.capturing) s.captured += std::string("error ") + kLogTarnwick + ": " + s.sink_refused + "\n";
    s.sink_refused.clear();
  }
  if (!message_wanted(s, level)) {
    errno = saved_errno;
    return;
  }
  char text[2048];
  errno = saved_errno;  // for a %m, whatever opening the log did
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  va_end(ap);
  // One message is one line: a text written with its own line end loses it.
  size_t end = strlen(text);
  if (end > 0 && text[end - 1] == '\n') text[end - 1] = '\0';

  if (s.logger_up) syslog(syslog_priority(level), "%s: %s", category, text);
  if (s.sink || s.capturing) {
    char line[kSinkLineSize];
    size_t length = sink_line(line, level, category, text);
    // Through the terminal writer: a sink on the progress line's terminal blanks it first.
    if (s.sink) term_write(s.sink, line, length);
    if (s.capturing) s.captured += line;
  }
  if (held_back(s, level) && s.held_count++ < kLogHeldErrorsMax)
    (s.held += text) += '\n';
  errno = saved_errno;
}

namespace {

size_t sink_line(char (&line)[kSinkLineSize], LogLevel level, const char *category, const char *text) {
  int length = snprintf(line, kSinkLineSize, "%s %s: %s\n", log_level_name(level), category, text);
  if (length < 0) length = 0;
  return static_cast<size_t>(length) < kSinkLineSize ? static_cast<size_t>(length) : kSinkLineSize - 1;
}

// A descriptor of its own on the sink, so that O_NONBLOCK changes nothing for
// the other writers (a shared terminal, a pipe the main thread is stuck on).
void write_sink_now(int fd, const char *line, size_t length) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return;
  ssize_t written = write(own, line, length);
  (void)written;  // a full pipe or a stalled sink loses the line
  close(own);
}

// One datagram in the format syslog(3) sends, without its timestamp.
void syslog_now(LogLevel level, const char *category, const char *text) {
  char message[kSinkLineSize];
  int length = snprintf(message, sizeof message, "<%d>%s[%d]: %s: %s", LOG_DAEMON | syslog_priority(level),
                        settings::kLogSubsystem, static_cast<int>(getpid()), category, text);
  if (length < 0) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address = logger_address();
  size_t size = static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length) : sizeof message - 1;
  ssize_t sent = sendto(fd, message, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                        sizeof address);
  (void)sent;
  close(fd);
}

}  // namespace

void log_message_now(const char *category, LogLevel level, const char *text) {
  int fd = state().sink_fd.load();
  if (fd >= 0) {
    char line[kSinkLineSize];
    write_sink_now(fd, line, sink_line(line, level, category, text));
  }
  syslog_now(level, category, text);
}

void log_hold_errors(bool hold) {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.holding = hold;
  if (!hold) {
    s.hold_paused = false;
    s.held.clear();
    s.held_count = 0;
  }
}

void log_hold_pause(bool pause) {
  LogState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hold_paused = pause;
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
