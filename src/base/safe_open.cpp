// SPDX-License-Identifier: Apache-2.0
#include "base/safe_open.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that appears between the two opens is taken on the second round.
constexpr int kOpenRounds = 2;
constexpr mode_t kNewFileMode = 0600;

int fail(int fd, int error, const char *why, const char **reason) {
  if (fd >= 0) close(fd);
  *reason = why ? why : strerror(error);
  errno = error;
  return -1;
}

// The existing file, or a new one made by this call alone.
int open_or_create(const char *path, int flags) {
  for (int round = 0; round < kOpenRounds; round++) {
    int fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path, flags | O_CREAT | O_EXCL, kNewFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Why an open without O_CREAT's help failed, in the user's words.
const char *open_failure(int error) {
  // O_NOFOLLOW says ELOOP for a link; a FIFO without a reader says ENXIO.
  if (error == ELOOP) return "a symbolic link";
  if (error == ENXIO) return "not a regular file";
  return nullptr;
}

const char *unfit(const struct stat &info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_nlink != 1) return "a file with more than one link";
  if (info.st_uid != geteuid()) return "owned by another user";
  return nullptr;
}

}  // namespace

int safe_open_for_writing(const char *path, SafeOpenMode mode, bool read_too, const char **reason) {
  int flags = (read_too ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == SafeOpenMode::Append) flags |= O_APPEND;
  int fd = open_or_create(path, flags);
  if (fd < 0) {
    int error = errno;
    return fail(-1, error, open_failure(error), reason);
  }
  struct stat info;
  if (fstat(fd, &info) != 0) return fail(fd, errno, nullptr, reason);
  if (const char *why = unfit(info)) return fail(fd, EPERM, why, reason);
  if (mode == SafeOpenMode::Truncate && ftruncate(fd, 0) != 0) return fail(fd, errno, nullptr, reason);
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) return fail(fd, errno, nullptr, reason);
  return fd;
}
