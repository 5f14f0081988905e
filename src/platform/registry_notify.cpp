// SPDX-License-Identifier: Apache-2.0
// First-match notification: an inotify watch on the registry directory,
// served by a poll loop that plays the thread's run loop.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"

struct RegistryIterator {
  RegistryNotifyPort *port;
  RegistryMatch match;
  RegistryMatchCallback callback;
  void *context;
  bool delivered = false;
};

// One watched directory on the way to the registry directory.
struct PathWatch {
  int wd;
  std::string path;
  std::string child;  // the next name on the way; empty for the registry directory itself
  dev_t device;
  ino_t inode;
  bool dropped;  // the kernel ended the watch (its directory went)
};

// Watches the registry directory's path, not its inode: every directory on
// the way is watched too, so a move or removal of any of them re-arms the
// watch at the path instead of following the directory away.
struct RegistryNotifyPort {
  int inotify_fd = -1;
  std::vector<PathWatch> watches;  // from the top down to the deepest directory that exists
  std::vector<RegistryIterator *> iterators;
};

struct RunLoop {
  std::vector<RegistryNotifyPort *> ports;
  bool stop_requested = false;
};

namespace {

// A file counts once it is complete: closed after writing, or renamed in.
constexpr uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above the registry directory only the next name on the way matters: its
// coming, its going, and the directory's own.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

bool directory_identity(const std::string &path, dev_t *device, ino_t *inode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

// The directories on the way to dir that exist now, from the top down (a
// relative dir from "."), each with the name that follows it.
std::vector<PathWatch> path_now(const std::string &dir) {
  std::vector<std::string> names{dir.front() == '/' ? "/" : "."};
  for (std::string &part : path_components(dir)) names.push_back(std::move(part));
  std::vector<PathWatch> out;
  std::string at;
  for (size_t i = 0; i < names.size(); i++) {
    at = i == 0 ? names[0] : (at == "/" ? at : at + "/") + names[i];
    PathWatch w{-1, at, i + 1 < names.size() ? names[i + 1] : std::string(), 0, 0, false};
    if (!directory_identity(w.path, &w.device, &w.inode)) break;
    out.push_back(w);
  }
  return out;
}

bool same_directories(const std::vector<PathWatch> &watched, const std::vector<PathWatch> &now) {
  if (watched.size() != now.size()) return false;
  for (size_t i = 0; i < now.size(); i++)
    if (watched[i].dropped || watched[i].path != now[i].path || watched[i].device != now[i].device ||
        watched[i].inode != now[i].inode)
      return false;
  return true;
}

void remove_watches(RegistryNotifyPort *port) {
  for (const PathWatch &w : port->watches)
    if (w.wd >= 0) inotify_rm_watch(port->inotify_fd, w.wd);
  port->watches.clear();
}

enum class Armed { Set, Moved, Failed };

// Watches each directory of want. Moved: one went or changed while its
// watch was being set (its inode number may even come back at once), so
// the caller looks again. Failed (errno set): the deepest cannot be
// watched; one above it that cannot is left out.
Armed add_watches(RegistryNotifyPort *port, std::vector<PathWatch> want) {
  Armed result = Armed::Set;
  for (size_t i = 0; i < want.size() && result == Armed::Set; i++) {
    PathWatch &w = want[i];
    w.wd = inotify_add_watch(port->inotify_fd, w.path.c_str(), w.child.empty() ? kDirectoryEvents : kAncestorEvents);
    dev_t device;
    ino_t inode;
    if (w.wd < 0 && (errno == ENOENT || errno == ENOTDIR))
      result = Armed::Moved;
    else if (w.wd < 0 && i + 1 == want.size())
      result = Armed::Failed;
    else if (w.wd >= 0 && (!directory_identity(w.path, &device, &inode) || device != w.device || inode != w.inode))
      result = Armed::Moved;
  }
  int saved = errno;
  port->watches = std::move(want);
  if (result == Armed::Moved) remove_watches(port);
  errno = saved;
  return result;
}

// Points the watches at the path as it stands; repeats until it holds
// still, so a directory made or moved while the watches were being set is
// seen by the next round. -1 with errno when the deepest cannot be watched.
int rearm(RegistryNotifyPort *port) {
  std::string dir = registry_directory();
  for (;;) {
    std::vector<PathWatch> now = path_now(dir);
    if (same_directories(port->watches, now)) return 0;
    remove_watches(port);
    if (now.empty() || add_watches(port, now) == Armed::Failed) {
      if (now.empty()) errno = ENOENT;
      return -1;
    }
  }
}

// Whether an event on watch w matters: anything in the registry directory,
// and above it only the name on the way or the directory itself.
bool event_matters(const PathWatch &w, const inotify_event &event, const char *name) {
  if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
  if (w.child.empty()) return true;
  return event.len > 0 && w.child == name;
}

// Empties the queue; true when an event there may change what the registry
// holds or where the watches must be.
bool drain(RegistryNotifyPort *port) {
  alignas(inotify_event) char buffer[4096];
  bool matters = false;
  for (;;) {
    ssize_t n = read(port->inotify_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return matters;  // non-blocking: nothing more queued
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event event;
      memcpy(&event, buffer + offset, sizeof event);
      const char *name = buffer + offset + sizeof(inotify_event);
      if (event.mask & IN_Q_OVERFLOW) matters = true;
      for (PathWatch &w : port->watches) {
        if (w.wd != event.wd) continue;
        if (event_matters(w, event, name)) matters = true;
        if (event.mask & IN_IGNORED) w.dropped = true;  // the kernel ended it: set a new one
      }
      offset += sizeof(inotify_event) + event.len;
    }
  }
}

// Something changed: tell each waiting interest whose first match is there.
void serve_port(RegistryNotifyPort *port) {
  if (!drain(port)) return;
  registry_read_again();
  if (rearm(port) != 0) tlog_error("Registry watch on %s lost: %s", log_printable(registry_directory()).c_str(), strerror(errno));
  std::vector<RegistryIterator *> waiting = port->iterators;
  for (RegistryIterator *it : waiting) {
    if (it->delivered) continue;
    RegistryEntry *entry = registry_find_match(&it->match);
    if (!entry) continue;
    registry_release(entry);
    it->callback(it->context, it);
  }
}

}  // namespace

RunLoop *run_loop_current() {
  thread_local RunLoop loop;
  return &loop;
}

void run_loop_stop(RunLoop *loop) { loop->stop_requested = true; }

void run_loop_run(RunLoop *loop) {
  while (!loop->stop_requested && !loop->ports.empty()) {
    std::vector<pollfd> fds;
    for (RegistryNotifyPort *port : loop->ports) fds.push_back({port->inotify_fd, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      tlog_error("Run loop poll failed: %s", strerror(errno));
      break;
    }
    std::vector<RegistryNotifyPort *> ports = loop->ports;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        tlog_error("Registry watch failed; leaving the run loop");
        loop->stop_requested = true;
      } else if (fds[i].revents & POLLIN) {
        serve_port(ports[i]);
      }
    }
  }
  loop->stop_requested = false;
}

RegistryNotifyPort *registry_notify_port_create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *port = new (std::nothrow) RegistryNotifyPort;
  if (!port) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  port->inotify_fd = fd;
  if (rearm(port) != 0) {
    int saved = errno;
    close(fd);
    delete port;
    errno = saved;
    return nullptr;
  }
  // What was read before the watch was set may already be out of date.
  registry_read_again();
  return port;
}

void registry_notify_port_attach(RegistryNotifyPort *port, RunLoop *loop) {
  if (!port || !loop) return;
  if (std::find(loop->ports.begin(), loop->ports.end(), port) == loop->ports.end()) loop->ports.push_back(port);
}

void registry_notify_port_detach(RegistryNotifyPort *port, RunLoop *loop) {
  if (!port || !loop) return;
  loop->ports.erase(std::remove(loop->ports.begin(), loop->ports.end(), port), loop->ports.end());
}

void registry_notify_port_destroy(RegistryNotifyPort *port) {
  if (!port) return;
  registry_notify_port_detach(port, run_loop_current());
  for (RegistryIterator *it : port->iterators) it->port = nullptr;
  close(port->inotify_fd);
  delete port;
}

uint32_t registry_add_first_match_notification(RegistryNotifyPort *port, const RegistryMatch *match,
                                               RegistryMatchCallback callback, void *context,
                                               RegistryIterator **iterator) {
  if (!port || !match || !callback || !iterator) return kDriverBadArgument;
  auto *it = new (std::nothrow) RegistryIterator{port, *match, callback, context};
  if (!it) return kDriverNoMemory;
  port->iterators.push_back(it);
  *iterator = it;
  return kDriverSuccess;
}

RegistryEntry *registry_iterator_next(RegistryIterator *iterator) {
  if (!iterator || iterator->delivered) return nullptr;
  RegistryEntry *entry = registry_find_match(&iterator->match);
  if (entry) iterator->delivered = true;
  return entry;
}

void registry_iterator_release(RegistryIterator *iterator) {
  if (!iterator) return;
  if (RegistryNotifyPort *port = iterator->port)
    port->iterators.erase(std::remove(port->iterators.begin(), port->iterators.end(), iterator),
                          port->iterators.end());
  delete iterator;
}
