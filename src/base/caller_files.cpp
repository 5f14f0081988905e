// SPDX-License-Identifier: Apache-2.0
#include "base/caller_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.h"

namespace {

// nobody's group, for a caller the bus reported in no group at all.
constexpr gid_t kNoGroup = 65534;

struct CallerFiles {
  bool active = false;
  FileIdentity who;
};

CallerFiles &caller_files() {
  static CallerFiles c;
  return c;
}

// The file-system identity of this thread, changed for one call and put back.
// setfsuid/setfsgid act on the calling thread only; glibc's setgroups changes
// every thread of the process, so the groups go through the system call, which
// changes this thread's alone (the watchdog's thread keeps the service's).
class AsCaller {
 public:
  explicit AsCaller(const FileIdentity &who) {
    int count = getgroups(0, nullptr);
    if (count < 0) return;
    saved_groups_.resize(static_cast<size_t>(count));
    if (getgroups(count, saved_groups_.data()) != count) return;
    if (syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) return;
    groups_set_ = true;
    gid_t gid = who.groups.empty() ? kNoGroup : who.groups.front();
    saved_gid_ = static_cast<gid_t>(setfsgid(gid));
    gid_set_ = true;
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) return;
    saved_uid_ = static_cast<uid_t>(setfsuid(who.uid));
    uid_set_ = true;
    ok_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == who.uid;
  }
  ~AsCaller() {
    int saved_errno = errno;
    if (uid_set_) setfsuid(saved_uid_);
    if (gid_set_) setfsgid(saved_gid_);
    if (groups_set_) syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
    errno = saved_errno;
  }
  AsCaller(const AsCaller &) = delete;
  AsCaller &operator=(const AsCaller &) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_groups_;
  bool groups_set_ = false, gid_set_ = false, uid_set_ = false, ok_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
};

// Whether this call runs as the caller: a request of a caller other than
// root, and other than the service's own user, who gains nothing.
bool as_caller(OpenFor who) {
  const CallerFiles &c = caller_files();
  return who == OpenFor::Caller && c.active && c.who.uid != 0 && c.who.uid != geteuid();
}

template <typename Call>
int run_as_caller(const char *path, bool log_refusal, Call call) {
  const CallerFiles &c = caller_files();
  int result = -1;
  {
    AsCaller scope(c.who);
    if (scope.ok())
      result = call();
    else
      errno = EPERM;  // the caller's identity could not be taken: nothing is opened
  }
  if (result < 0 && log_refusal)
    tlog_error("RunCommand refused for uid %u: %s: %s", static_cast<unsigned>(c.who.uid), log_printable(path).c_str(),
               strerror(errno));
  return result;
}

}  // namespace

void caller_files_begin(const FileIdentity &caller) {
  CallerFiles &c = caller_files();
  c.active = true;
  c.who = caller;
}

void caller_files_end() {
  CallerFiles &c = caller_files();
  c.active = false;
  c.who = FileIdentity{};
}

int caller_open(const char *path, int flags, OpenFor who) {
  if (!as_caller(who)) return open(path, flags);
  return run_as_caller(path, true, [&] { return open(path, flags); });
}

bool caller_files_as_caller(OpenFor who) { return as_caller(who); }

int caller_stat(const char *path, struct stat *info, OpenFor who) {
  if (!as_caller(who)) return stat(path, info);
  return run_as_caller(path, false, [&] { return stat(path, info); });
}
