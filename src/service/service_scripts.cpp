// SPDX-License-Identifier: Apache-2.0
#include "service/service_scripts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/paths.h"
#include "tarnwick_settings.h"

namespace {

// O_NONBLOCK so that a FIFO is refused instead of waited on.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Owns one descriptor and closes it on every return path. release() hands it over and leaves -1,
// so the destructor then does nothing.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int release() { return std::exchange(fd, -1); }
};

int open_beneath(int dir_fd, const char *relative) {
  open_how how = {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
  // Only ENOSYS, a kernel without openat2, leads to the walk; any other error is the final answer,
  // with errno kept for the caller.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return service_open_beneath_walk(dir_fd, relative);
}

// Compares whole components: "a/../b" is caught at its second one, while "a..b" passes.
bool has_dot_dot(std::string_view relative) {
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The part of path below dir, or nullptr when path is not below it.
const char *below(const char *path, const std::string &dir) {
  // The slash test keeps "/x/scripts2/a" from counting as below "/x/scripts". Equal prefixes mean
  // path has at least dir.size() characters, so the index is in range.
  if (strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/') return nullptr;
  const char *rest = path + dir.size();
  while (*rest == '/') rest++;
  return rest;
}

// A registry or board file is no script: run as one, each of its lines would
// reach the log as an unknown command.
constexpr std::string_view kNoScriptFolders[] = {"registry", "boards"};

// Leading "./" and "/" are stripped one character at a time, so ".//./registry/x" is compared as
// "registry/x" and refused.
bool in_no_script_folder(std::string_view relative) {
  while (relative.starts_with("./") || relative.starts_with("/")) relative.remove_prefix(1);
  std::string_view first = relative.substr(0, relative.find('/'));
  if (first.size() == relative.size()) return false;  // a file of the script directory itself
  for (std::string_view folder : kNoScriptFolders)
    if (first == folder) return true;
  return false;
}

const char *open_failure(int error) {
  // RESOLVE_NO_SYMLINKS and O_NOFOLLOW say ELOOP; RESOLVE_BENEATH says EXDEV.
  if (error == ELOOP || error == EXDEV) return "reached through a symbolic link";
  return strerror(error);
}

}  // namespace

std::vector<std::string> service_script_dirs() {
  std::vector<std::string> dirs;
  std::string_view list = settings::kScriptDirs;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    // Trailing slashes are cut because below() expects the separator right after the directory's
    // text. Empty list items, as in "a::b", are not added.
    std::string dir = root_path(list.substr(start, end - start));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (end > start) dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

int service_open_beneath_walk(int dir_fd, const char *relative) {
  std::string_view rest = relative;
  // Works on a duplicate, so that closing it leaves the caller's dir_fd open.
  Descriptor current(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) return -1;
  for (;;) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    size_t slash = rest.find('/');
    std::string component(rest.substr(0, slash));
    if (component == "..") {
      // The same errno that openat2 gives for leaving the directory, so open_failure treats both
      // ways alike.
      errno = EXDEV;
      return -1;
    }
    // No slash left means this is the file itself. For "a/b.sh" the first pass opens directory "a"
    // and the second opens "b.sh" from it.
    if (slash == std::string_view::npos) return openat(current.fd, component.c_str(), kOpenFlags | O_NOFOLLOW);
    rest.remove_prefix(slash);
    Descriptor next(openat(current.fd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      // O_PATH | O_NOFOLLOW opens a symbolic link itself, which O_DIRECTORY then refuses.
      struct stat link;
      if (errno == ENOTDIR && fstatat(current.fd, component.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode))
        errno = ELOOP;
      return -1;
    }
    // The directory just opened becomes current, and next closes the previous one as it leaves
    // scope.
    std::swap(current.fd, next.fd);
  }
}

FILE *service_open_script(const char *path, const std::vector<std::string> &dirs, const char **reason) {
  const char *relative = nullptr;
  std::string dir;
  // The first directory that holds the path decides; later ones are not tried, even if the open
  // fails.
  for (const std::string &candidate : dirs)
    if ((relative = below(path, candidate))) {
      dir = candidate;
      break;
    }
  if (!relative) {
    *reason = "not in a script directory";
    return nullptr;
  }
  if (has_dot_dot(relative)) {
    *reason = "\"..\" in the path";
    return nullptr;
  }
  if (in_no_script_folder(relative)) {
    *reason = "a registry or board file, not a script";
    return nullptr;
  }
  Descriptor dir_fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.fd < 0) {
    *reason = strerror(errno);
    return nullptr;
  }
  Descriptor file(open_beneath(dir_fd.fd, relative));
  if (file.fd < 0) {
    *reason = open_failure(errno);
    return nullptr;
  }
  struct stat about;
  // The check is made on the open descriptor, so it holds for the very file that will be read,
  // even if the path is replaced meanwhile.
  if (fstat(file.fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    *reason = "not a regular file";
    return nullptr;
  }
  // O_NONBLOCK was needed only for the open; reads through the stream use the normal blocking
  // mode.
  fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  FILE *stream = fdopen(file.fd, "r");
  if (!stream) {
    *reason = strerror(errno);
    return nullptr;
  }
  // The stream owns the descriptor from here on; without the release, the destructor would close
  // it while the stream still uses it.
  file.release();
  return stream;
}
