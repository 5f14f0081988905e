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
#include "platform/registry.h"
#include "platform/registry_internal.h"

struct RegistryIterator {
  RegistryNotifyPort *port;
  RegistryMatch match;
  RegistryMatchCallback callback;
  void *context;
  bool delivered = false;
};

struct RegistryNotifyPort {
  int inotify_fd = -1;
  int watch = -1;
  std::string watched;  // the registry directory, or its deepest existing ancestor
  std::vector<RegistryIterator *> iterators;
};

struct RunLoop {
  std::vector<RegistryNotifyPort *> ports;
  bool stop_requested = false;
};

namespace {

// A file counts once it is complete: closed after writing, or renamed in.
constexpr uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_DELETE_SELF | IN_MOVE_SELF;
// Above the registry directory only its own appearance matters.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string deepest_existing(const std::string &dir) {
  std::string path = dir;
  while (!path.empty() && !is_directory(path)) {
    size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    if (path == "/") break;
  }
  return path.empty() ? "/" : path;
}

// Points the watch at the registry directory, or at the closest ancestor that
// exists so that the directory's creation wakes us as well. Repeats until the
// target holds still: a directory made before the new watch took hold is
// seen by the next round.
int rearm(RegistryNotifyPort *port) {
  std::string dir = registry_directory();
  for (;;) {
    std::string target = deepest_existing(dir);
    if (port->watch >= 0 && target == port->watched) return 0;
    if (port->watch >= 0) inotify_rm_watch(port->inotify_fd, port->watch);
    port->watch = inotify_add_watch(port->inotify_fd, target.c_str(),
                                    target == dir ? kDirectoryEvents : kAncestorEvents);
    port->watched = port->watch >= 0 ? target : std::string();
    if (port->watch < 0) return -1;
  }
}

// Empties the queue; a watch the kernel dropped (its directory went away)
// is forgotten so that rearm sets a new one.
void drain(RegistryNotifyPort *port) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(port->inotify_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // non-blocking: nothing more queued
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event event;
      memcpy(&event, buffer + offset, sizeof event);
      if ((event.mask & IN_IGNORED) && event.wd == port->watch) port->watch = -1;
      offset += sizeof(inotify_event) + event.len;
    }
  }
}

// Something changed: tell each waiting interest whose first match is there.
void serve_port(RegistryNotifyPort *port) {
  drain(port);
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
