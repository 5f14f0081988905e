// SPDX-License-Identifier: Apache-2.0
#include "base/safe_open.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace {

// A file that appears between the two opens is taken on the second round.
constexpr int kOpenRounds = 2;
constexpr mode_t kNewFileMode = 0600;
// Links followed in one walk, as the kernel allows its own.
constexpr int kMaxLinks = 40;
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  void reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
};

int fail(int fd, int error, const std::string &why, std::string *reason) {
  if (fd >= 0) close(fd);
  *reason = why.empty() ? strerror(error) : why;
  errno = error;
  return -1;
}

// The walk's place: a directory and its path as the walk reached it.
struct Place {
  Descriptor dir;
  std::string shown;  // "" for the working directory
};

std::string shown_dir(const std::string &shown) { return shown.empty() ? "." : shown; }

std::string joined(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string parent_shown(const std::string &shown) {
  if (shown.empty() || shown == ".." || shown.ends_with("/..")) return joined(shown, "..");
  size_t slash = shown.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : shown.substr(0, slash);
}

// Someone other than root and the effective user who may change what a name
// in this directory refers to: its owner, or (no sticky bit) its group or
// everyone.
std::string unsafe_directory(const struct stat &info, const std::string &shown) {
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "the directory " + shown_dir(shown) + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  bool group_writes = (info.st_mode & S_IWGRP) && info.st_gid != getegid();
  if ((info.st_mode & S_ISVTX) == 0 && ((info.st_mode & S_IWOTH) || group_writes))
    return "the directory " + shown_dir(shown) + " is writable by other users";
  return {};
}

// A link of /proc to a process's files (cwd, root, fd/N ...) is no path: its
// text does not say where the kernel goes. openat2 refuses to cross one;
// without openat2 the link's text is walked under the same rules.
bool proc_link(int link_fd, int dir_fd, const std::string &name) {
  struct statfs where;
  if (fstatfs(link_fd, &where) != 0 || where.f_type != PROC_SUPER_MAGIC) return false;
  open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd < 0 && errno == ELOOP;
}

void push_components(std::string_view text, std::deque<std::string> *todo) {
  std::vector<std::string> parts = path_components(text);
  todo->insert(todo->begin(), parts.begin(), parts.end());
}

// Makes a missing directory of the walk, its mode exactly mode whatever the umask.
int make_directory(int parent, const std::string &name, mode_t mode) {
  if (mkdirat(parent, name.c_str(), mode) != 0) return errno == EEXIST ? openat(parent, name.c_str(), kStepFlags) : -1;
  // The parent is safe: no one else could have put something in its place.
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && fchmod(fd, mode) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int open_or_create(int dir_fd, const char *name, int flags) {
  for (int round = 0; round < kOpenRounds; round++) {
    int fd = openat(dir_fd, name, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openat(dir_fd, name, flags | O_CREAT | O_EXCL, kNewFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Why an open without O_CREAT's help failed, in the user's words.
const char *open_failure(int error) {
  // O_NOFOLLOW says ELOOP for a link; a FIFO without a reader says ENXIO.
  if (error == ELOOP) return "a symbolic link";
  if (error == ENXIO) return "not a regular file";
  return "";
}

const char *unfit(const struct stat &info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_nlink != 1) return "a file with more than one link";
  if (info.st_uid != geteuid()) return "owned by another user";
  return nullptr;
}

}  // namespace

int safe_open_parent(const char *path, mode_t make_mode, std::string *name, std::string *reason) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  size_t slash = text.find_last_of('/');
  *name = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (name->empty() || *name == "/") return fail(-1, ENOENT, "", reason);

  Place at;
  bool absolute = !text.empty() && text.front() == '/';
  at.dir.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  at.shown = absolute ? "/" : "";
  if (at.dir.fd < 0) return fail(-1, errno, "", reason);
  std::deque<std::string> todo;
  if (slash != std::string_view::npos) push_components(text.substr(0, slash), &todo);
  int links = 0;
  for (;;) {
    struct stat info;
    if (fstat(at.dir.fd, &info) != 0) return fail(-1, errno, "", reason);
    if (std::string why = unsafe_directory(info, at.shown); !why.empty()) return fail(-1, EPERM, why, reason);
    if (todo.empty()) return at.dir.release();
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      at.dir.reset(openat(at.dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.dir.fd < 0) return fail(-1, errno, "", reason);
      at.shown = parent_shown(at.shown);
      continue;
    }
    std::string shown = joined(at.shown, part);
    Descriptor next(openat(at.dir.fd, part.c_str(), kStepFlags));
    if (next.fd < 0 && errno == ENOENT && make_mode != 0) next.reset(make_directory(at.dir.fd, part, make_mode));
    if (next.fd < 0) return fail(-1, errno, "", reason);
    if (fstat(next.fd, &info) != 0) return fail(-1, errno, "", reason);
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != 0 && info.st_uid != geteuid())
        return fail(-1, EPERM, shown + " is a symbolic link of another user (uid " + std::to_string(info.st_uid) + ")",
                    reason);
      if (proc_link(next.fd, at.dir.fd, part)) return fail(-1, EPERM, shown + " is a link to a process's files", reason);
      char target[PATH_MAX];
      ssize_t length = readlinkat(next.fd, "", target, sizeof target);
      if (length < 0) return fail(-1, errno, "", reason);
      if (static_cast<size_t>(length) >= sizeof target) return fail(-1, ENAMETOOLONG, "", reason);
      if (++links > kMaxLinks) return fail(-1, ELOOP, "", reason);
      std::string_view link(target, static_cast<size_t>(length));
      push_components(link, &todo);
      if (!link.empty() && link.front() == '/') {
        at.dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.dir.fd < 0) return fail(-1, errno, "", reason);
        at.shown = "/";
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return fail(-1, ENOTDIR, "", reason);
    at.dir.reset(next.release());
    at.shown = std::move(shown);
  }
}

int safe_open_at(int dir_fd, const std::string &name, SafeOpenMode mode, bool read_too, std::string *reason) {
  int flags = (read_too ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == SafeOpenMode::Append) flags |= O_APPEND;
  int fd = open_or_create(dir_fd, name.c_str(), flags);
  if (fd < 0) {
    int error = errno;
    return fail(-1, error, open_failure(error), reason);
  }
  struct stat info;
  if (fstat(fd, &info) != 0) return fail(fd, errno, "", reason);
  if (const char *why = unfit(info)) return fail(fd, EPERM, why, reason);
  if (mode == SafeOpenMode::Truncate && ftruncate(fd, 0) != 0) return fail(fd, errno, "", reason);
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) return fail(fd, errno, "", reason);
  return fd;
}

int safe_open_for_writing(const char *path, SafeOpenMode mode, bool read_too, std::string *reason) {
  std::string name;
  Descriptor dir(safe_open_parent(path, 0, &name, reason));
  if (dir.fd < 0) return -1;
  return safe_open_at(dir.fd, name, mode, read_too, reason);
}
