// SPDX-License-Identifier: Apache-2.0
// Preloaded into a program under test (LD_PRELOAD): a system logger seems to
// listen at /dev/log (the socket is there and takes a connection), and what the program hands syslog(3) is appended to the
// file named by TARNWICK_TEST_SYSLOG instead of being sent, one line a call:
// "openlog <ident> <option> <facility>" and "syslog <priority> <text>".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char *line) {
  const char *path = getenv("TARNWICK_TEST_SYSLOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

void record_message(int priority, const char *format, va_list ap) {
  char text[2048];
  if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = '\0';
  char line[2100];
  snprintf(line, sizeof line, "syslog %d %s\n", priority, text);
  record(line);
}

bool is_log_socket(const sockaddr *address, socklen_t length) {
  if (!address || address->sa_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return false;
  return strcmp(reinterpret_cast<const sockaddr_un *>(address)->sun_path, _PATH_LOG) == 0;
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr *address, socklen_t length) {
  if (is_log_socket(address, length)) return 0;
  using Connect = int (*)(int, const sockaddr *, socklen_t);
  static Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  return next(fd, address, length);
}

int access(const char *path, int mode) {
  if (strcmp(path, _PATH_LOG) == 0) return 0;
  using Access = int (*)(const char *, int);
  static Access next = reinterpret_cast<Access>(dlsym(RTLD_NEXT, "access"));
  return next(path, mode);
}

void openlog(const char *ident, int option, int facility) {
  char line[512];
  snprintf(line, sizeof line, "openlog %s %d %d\n", ident ? ident : "(null)", option, facility);
  record(line);
}

void syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  record_message(priority, format, ap);
  va_end(ap);
}

// The form a build with _FORTIFY_SOURCE calls.
void __syslog_chk(int priority, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  record_message(priority, format, ap);
  va_end(ap);
}

}  // extern "C"
