// SPDX-License-Identifier: Apache-2.0
#include "base/bounded_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Both entry points share one read loop, which checks type and stated size first and then counts
// the bytes that really arrive. The descriptor is closed on each return, so a caller must not use
// it afterwards.
std::string read_bounded_fd(int fd, const std::string &path, off_t limit, std::string *out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return path + " is not a regular file";
  }
  if (st.st_size > limit) {
    close(fd);
    return path + " is larger than " + std::to_string(limit) + " bytes";
  }
  // Cleared only after the checks: a refused file leaves the old text in out, while a later
  // failure leaves a partial one.
  out->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is built before close, which may change errno.
      std::string reason = std::string("cannot read ") + path + ": " + strerror(errno);
      close(fd);
      return reason;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
    // sysfs files say 4096 bytes whatever they hold: the count read is what counts.
    if (static_cast<off_t>(out->size()) > limit) {
      close(fd);
      return path + " is larger than " + std::to_string(limit) + " bytes";
    }
  }
  close(fd);
  return {};
}

std::string read_bounded_file(const std::string &path, off_t limit, std::string *out) {
  int fd = open(path.c_str(), kBoundedReadFlags | O_NOFOLLOW);
  if (fd < 0) return std::string("cannot open ") + path + ": " + strerror(errno);
  return read_bounded_fd(fd, path, limit, out);
}
