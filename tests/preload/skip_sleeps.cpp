// SPDX-License-Identifier: Apache-2.0
// Preloaded into a program under test (LD_PRELOAD): every nanosleep returns
// at once, and its length in microseconds is appended as one line to the file
// named by TARNWICK_TEST_SLEEP_LOG. A run of the real binary through a boot
// then shows the waits it would have made instead of sitting them out.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Appends "<microseconds>\n" with one write, so lines from threads never mix.
void record(uint64_t microseconds) {
  const char *path = getenv("TARNWICK_TEST_SLEEP_LOG");
  if (!path || !*path) return;
  char line[24];
  char *end = line + sizeof line;
  char *p = end;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + microseconds % 10);
    microseconds /= 10;
  } while (microseconds != 0);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, p, static_cast<size_t>(end - p));
  (void)ignored;
  close(fd);
}

}  // namespace

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining) {
  if (request)
    record(static_cast<uint64_t>(request->tv_sec) * 1000000 + static_cast<uint64_t>(request->tv_nsec) / 1000);
  if (remaining) *remaining = timespec{};
  return 0;
}
