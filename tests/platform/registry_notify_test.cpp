// SPDX-License-Identifier: Apache-2.0
// First-match notification: a waiting run loop is woken by the registry file that registers the service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "support/driver_server.h"
#include "support/process.h"
#include "support/registry_waiter.h"

using testsupport::RegistryWaiter;
using testsupport::registry_waiter_found;
using testsupport::ScopedRoot;

namespace {


// True once the thread is asleep in the kernel (here: inside the run loop's poll).
bool thread_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'S';
}

// Runs the loop until the callback stops it and returns the entry then taken.
std::string wait_for_entry(RegistryIterator *it, RegistryWaiter *waiter) {
  for (;;) {
    if (RegistryEntry *entry = registry_iterator_next(it)) {
      std::string name = registry_entry_name(entry);
      registry_release(entry);
      return name;
    }
    run_loop_run(waiter->loop);
  }
}

struct Subject {
  RegistryNotifyPort *port = nullptr;
  RegistryMatch *match = nullptr;
  RegistryIterator *it = nullptr;
  RegistryWaiter waiter{run_loop_current()};
  explicit Subject(const char *name) {
    port = registry_notify_port_create();
    registry_notify_port_attach(port, waiter.loop);
    match = registry_name_match(name);
  }
  uint32_t add() { return registry_add_first_match_notification(port, match, registry_waiter_found, &waiter, &it); }
  ~Subject() {
    registry_iterator_release(it);
    registry_release(match);
    registry_notify_port_detach(port, waiter.loop);
    registry_notify_port_destroy(port);
  }
};

}  // namespace

// A service that registers while the program waits wakes it, and its entry is then taken.
TEST(RegistryNotify, ServiceAppearingDuringTheWaitStopsTheRunLoop) {
  struct Case {
    const char *label;
    bool directory_exists;
  };
  const Case cases[] = {{"registry directory present", true}, {"registry directory created later", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRoot root;
    if (c.directory_exists) root.write_registry("00-other.json", R"({"entries": [{"name": "other"}]})");
    Subject s("KolvaBTHci");
    ASSERT_NE(s.port, nullptr);
    ASSERT_EQ(s.add(), kDriverSuccess);
    ASSERT_EQ(registry_iterator_next(s.it), nullptr);

    pid_t waiting = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread registrar([&] {
      while (!thread_sleeping(waiting)) usleep(1000);
      // An unrelated file first: the loop must go on waiting.
      root.write_registry("05-unrelated.json", R"({"entries": [{"name": "KolvaBTMgmt"}]})");
      root.write_registry("10-hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci"}]})");
    });
    std::string name = wait_for_entry(s.it, &s.waiter);
    registrar.join();
    EXPECT_EQ(name, "KolvaBTHci");
    EXPECT_EQ(s.waiter.calls, 1);
    EXPECT_EQ(registry_iterator_next(s.it), nullptr);  // a first match is delivered once
  }
}

// A service that registers after the interest is set but before the loop runs is not missed.
TEST(RegistryNotify, ServiceAppearingBeforeTheLoopRunsIsNotMissed) {
  ScopedRoot root;
  root.dir().make_dir("etc/tarnwick/registry");
  Subject s("KolvaBTHci");
  ASSERT_EQ(s.add(), kDriverSuccess);
  ASSERT_EQ(registry_iterator_next(s.it), nullptr);
  root.write_registry("hci.json", R"({"entries": [{"name": "KolvaBTHci"}]})");
  run_loop_run(s.waiter.loop);  // returns only through the callback
  EXPECT_EQ(s.waiter.calls, 1);
  RegistryEntry *entry = registry_iterator_next(s.it);
  ASSERT_NE(entry, nullptr);
  registry_release(entry);
}

// A service already registered is taken at once; no callback, no waiting.
TEST(RegistryNotify, RegisteredServiceIsTakenWithoutWaiting) {
  ScopedRoot root;
  root.write_registry("hci.json", R"({"entries": [{"name": "KolvaBTHci"}]})");
  Subject s("KolvaBTHci");
  ASSERT_EQ(s.add(), kDriverSuccess);
  EXPECT_EQ(wait_for_entry(s.it, &s.waiter), "KolvaBTHci");
  EXPECT_EQ(s.waiter.calls, 0);
}

// Registration refuses missing arguments with a driver code.
TEST(RegistryNotify, RegistrationNeedsAMatchAndACallback) {
  ScopedRoot root;
  Subject s("KolvaBTHci");
  RegistryIterator *it = nullptr;
  EXPECT_EQ(registry_add_first_match_notification(s.port, nullptr, registry_waiter_found, nullptr, &it), kDriverBadArgument);
  EXPECT_EQ(registry_add_first_match_notification(s.port, s.match, nullptr, nullptr, &it), kDriverBadArgument);
  EXPECT_EQ(it, nullptr);
}

// True once the process is asleep in poll (a waiter inside its run loop).
bool process_polling(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string text((std::istreambuf_iterator<char>(wchan)), std::istreambuf_iterator<char>());
  return text.find("poll") != std::string::npos;
}

// A child process that waits for KolvaBTHci and exits 0 once woken with it.
pid_t fork_waiter() {
  pid_t waiter = fork();
  if (waiter != 0) return waiter;
  Subject s("KolvaBTHci");
  if (!s.port || s.add() != kDriverSuccess || registry_iterator_next(s.it)) _exit(2);
  std::string name = wait_for_entry(s.it, &s.waiter);
  _exit(name == "KolvaBTHci" && s.waiter.calls == 1 ? 0 : 3);
}

// The wait follows the registry directory's path, not the directory: when it or a directory above
// it is moved away or removed and the path is made again, a service registering there wakes the
// waiter. The waiter is a child process, so that a wait that missed it is ended after 10 s (a
// guard, not a timing check) instead of hanging the suite.
TEST(RegistryNotify, PathMadeAgainAfterAMoveOrRemovalIsWatched) {
  struct Case {
    const char *label;
    const char *away;  // what goes, under the root
    const char *to;    // where it is moved to, or null: removed
  };
  const Case cases[] = {
      {"registry directory moved away", "etc/tarnwick/registry", "registry.old"},
      {"its parent moved away", "etc/tarnwick", "tarnwick.old"},
      {"an ancestor moved away", "etc", "etc.old"},
      {"registry directory removed", "etc/tarnwick/registry", nullptr},
      {"an ancestor removed", "etc", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRoot root;
    root.write_registry("00-other.json", R"({"entries": [{"name": "other"}]})");
    pid_t waiter = fork_waiter();
    ASSERT_GE(waiter, 0);
    int raw = 0;
    for (int i = 0; i < 1000 && !process_polling(waiter) && waitpid(waiter, &raw, WNOHANG) == 0; i++) usleep(10000);
    const std::filesystem::path base = root.path();
    if (c.to)
      std::filesystem::rename(base / c.away, base / c.to);
    else
      std::filesystem::remove_all(base / c.away);
    root.write_registry("10-hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci"}]})");
    pid_t ended = 0;
    for (int i = 0; i < 1000 && (ended = waitpid(waiter, &raw, WNOHANG)) == 0; i++) usleep(10000);
    if (ended == 0) {
      kill(waiter, SIGKILL);
      waitpid(waiter, &raw, 0);
      ADD_FAILURE() << "the waiter missed the registration";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "waiter status " << raw;
  }
}

// The state letter of a process ('S' asleep, 'T' stopped ...).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() ? text[close_paren + 2] : '?';
}

// The wait compares directories, not only their paths: a waiter stopped (SIGSTOP) while etc is
// renamed and etc/tarnwick/registry made again finds, when it goes on, the same paths on new
// directories, watches those, and wakes for a service registered there afterwards. As above, the
// waiter is a child ended after 10 s should it miss the registration (a guard, not a timing check).
TEST(RegistryNotify, PathMadeAgainWhileTheWaiterIsStoppedIsWatched) {
  ScopedRoot root;
  root.write_registry("00-other.json", R"({"entries": [{"name": "other"}]})");
  pid_t waiter = fork_waiter();
  ASSERT_GE(waiter, 0);
  // Ends the waiter, stopped or not, however the test ends.
  struct Reaper {
    pid_t pid;
    int raw = 0;
    bool reaped = false;
    bool ended() { return reaped || (reaped = waitpid(pid, &raw, WNOHANG) == pid); }
    ~Reaper() {
      if (reaped) return;
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
    }
    std::string seen() { return ended() ? "the waiter ended, status " + std::to_string(raw) : "the waiter runs"; }
  } child{waiter};
  // The answer is the look that ended the wait, never a second look: the waiter
  // wakes for a moment whenever a name comes or goes in a directory above the
  // path (the shared temporary directory among them), and may be caught awake.
  auto wait_for = [&](auto ready) {
    for (int i = 0; i < 1000 && !child.ended(); i++) {
      if (ready()) return true;
      usleep(10000);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return process_polling(waiter); })) << child.seen();
  ASSERT_EQ(kill(waiter, SIGSTOP), 0);
  ASSERT_TRUE(wait_for([&] { return process_state(waiter) == 'T'; })) << child.seen();
  const std::filesystem::path base = root.path();
  std::filesystem::rename(base / "etc", base / "etc.old");
  std::filesystem::create_directories(base / "etc/tarnwick/registry");
  ASSERT_EQ(kill(waiter, SIGCONT), 0);
  // Back in its poll, the waiter has read what happened while it was stopped.
  ASSERT_TRUE(wait_for([&] { return process_state(waiter) != 'T' && process_polling(waiter); })) << child.seen();
  root.write_registry("10-hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci"}]})");
  for (int i = 0; i < 1000 && !child.ended(); i++) usleep(10000);
  ASSERT_TRUE(child.ended()) << "the waiter missed the registration";
  EXPECT_TRUE(WIFEXITED(child.raw) && WEXITSTATUS(child.raw) == 0) << "waiter status " << child.raw;
}
