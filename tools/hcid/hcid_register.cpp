// SPDX-License-Identifier: Apache-2.0
// What tarnwick-hcid makes while it runs: its socket, the lock beside it and
// its registry entry. Each path is reached by the safe walk (base/safe_open.h),
// so a user's link or directory on the way cannot make root write, replace or
// remove a file elsewhere.
#include "hcid.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/safe_open.h"
#include "platform/driver_pipes.h"

namespace {

// What others may do with what the driver makes, whatever umask it was
// started with: read the registry entry and enter the directories; reach
// the socket only as its owner or group, since it drives the controller.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kEntryMode = 0644;
constexpr mode_t kSocketUmask = 0117;  // a socket of 0660
constexpr const char *kLockSuffix = ".lock";
// A holder that ends while the lock is asked for is seen as no holder: ask again.
constexpr int kLockRounds = 3;
constexpr int kTemporaryRounds = 16;

bool remember(HcidOwnFile *own, int dir, const std::string &name, const struct stat &info) {
  if (name.size() >= sizeof own->name) return false;
  memcpy(own->name, name.c_str(), name.size() + 1);
  own->device = info.st_dev;
  own->inode = info.st_ino;
  std::atomic_signal_fence(std::memory_order_release);  // whole before a signal handler may use it
  own->dir = dir;
  return true;
}

// bind(2) takes a path: it is given relative to the directory the walk reached.
int bind_in(int fd, int dir, const std::string &name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, name.c_str(), name.size() + 1);
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return -1;
  int result = -1;
  if (fchdir(dir) == 0) {
    // bind makes the socket file; the umask alone sets its mode.
    mode_t umask_before = umask(kSocketUmask);
    result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(umask_before);
    int error = errno;
    int back = fchdir(here);  // the driver names every other path in full
    (void)back;
    errno = error;
  }
  close(here);
  return result;
}

bool write_text(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string hcid_socket_path_problem(const std::string &path) {
  // The registry entry is JSON text and every message one line.
  if (log_printable(path) != path)
    return "socket path " + log_printable(path) + " holds control characters or bytes that are not UTF-8";
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return "socket path " + path + " is too long (at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes)";
  return {};
}

int hcid_claim_socket(const std::string &path, std::string *name) {
  std::string reason;
  int dir = safe_open_parent(path.c_str(), kDirectoryMode, name, &reason);
  if (dir < 0) {
    fprintf(stderr, "tarnwick-hcid: cannot listen on %s: %s\n", path.c_str(), reason.c_str());
    return -1;
  }
  int lock = safe_open_at(dir, *name + kLockSuffix, SafeOpenMode::Append, true, &reason);
  if (lock < 0) {
    fprintf(stderr, "tarnwick-hcid: cannot lock %s%s: %s\n", path.c_str(), kLockSuffix, reason.c_str());
    close(dir);
    return -1;
  }
  // A record lock, so the holder's process id can be asked of the kernel;
  // it is the process's until it ends (the descriptor stays open).
  for (int round = 0; round < kLockRounds; round++) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(lock, F_SETLK, &whole) == 0) return dir;
    if (errno != EAGAIN && errno != EACCES) break;
    if (fcntl(lock, F_GETLK, &whole) != 0) break;
    if (whole.l_type == F_UNLCK) continue;
    fprintf(stderr, "tarnwick-hcid: %s is served by process %ld\n", path.c_str(), static_cast<long>(whole.l_pid));
    close(lock);
    close(dir);
    return -1;
  }
  fprintf(stderr, "tarnwick-hcid: cannot lock %s%s: %s\n", path.c_str(), kLockSuffix, strerror(errno));
  close(lock);
  close(dir);
  return -1;
}

int hcid_listen(int dir, const std::string &name, const std::string &shown, HcidOwnFile *own) {
  // Holding the lock, a socket there is one a driver left when it died.
  struct stat info;
  if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      fprintf(stderr, "tarnwick-hcid: cannot listen on %s: it exists and is not a socket\n", shown.c_str());
      return -1;
    }
    unlinkat(dir, name.c_str(), 0);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind_in(fd, dir, name) != 0 || listen(fd, 4) != 0 ||
      fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !remember(own, dir, name, info)) {
    fprintf(stderr, "tarnwick-hcid: cannot listen on %s: %s\n", shown.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Written to a new file of its own and renamed in, so a waiting program
// sees it whole.
bool hcid_register(const std::string &path, const std::string &socket, HcidOwnFile *own) {
  std::string name, reason;
  int dir = safe_open_parent(path.c_str(), kDirectoryMode, &name, &reason);
  if (dir < 0) {
    fprintf(stderr, "tarnwick-hcid: cannot register as %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  // The library writes the text, so no socket path can add an entry of its own.
  nlohmann::ordered_json entry = {{"name", kKolvaBTHciService}, {"driver", "unix:" + socket}};
  nlohmann::ordered_json doc = {{"comment", "written by tarnwick-hcid while it runs"},
                                {"entries", nlohmann::ordered_json::array({entry})}};
  std::string text = doc.dump(1) + "\n";

  std::string temporary;
  int fd = -1;
  for (int round = 0; round < kTemporaryRounds && fd < 0; round++) {
    temporary = ".tarnwick-hcid." + std::to_string(getpid()) + "." + std::to_string(round);
    fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEntryMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    fprintf(stderr, "tarnwick-hcid: cannot write in the directory of %s: %s\n", path.c_str(), strerror(errno));
    close(dir);
    return false;
  }
  struct stat info;
  bool written = fchmod(fd, kEntryMode) == 0 && write_text(fd, text) && fstat(fd, &info) == 0;
  if (close(fd) != 0) written = false;
  if (!written || renameat(dir, temporary.c_str(), dir, name.c_str()) != 0 || !remember(own, dir, name, info)) {
    fprintf(stderr, "tarnwick-hcid: cannot register as %s: %s\n", path.c_str(), strerror(errno));
    unlinkat(dir, temporary.c_str(), 0);
    close(dir);
    return false;
  }
  return true;
}

void hcid_remove_own(const HcidOwnFile &own) {
  struct stat info;
  if (own.dir >= 0 && fstatat(own.dir, own.name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == own.device &&
      info.st_ino == own.inode)
    unlinkat(own.dir, own.name, 0);
}
