// SPDX-License-Identifier: Apache-2.0
#include "support/sim_btvirt.h"

#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Brings up a virtual Bluetooth controller behind a pty for one test at a time. The constructor
// takes a machine-wide lock, starts btvirt, waits for its socket, then starts socat to join that
// socket to a pty link and holds the link open. The first step that fails leaves its reason in
// problem_ and returns normally, so the destructor still runs and undoes just what was reached.
extern char **environ;

namespace testsupport {

namespace {

// btvirt -s listens on fixed paths, so only one may run on the machine at a time.
constexpr const char *kLockPath = "/tmp/tarnwick-btvirt.lock";
constexpr const char *kServerPath = "/tmp/bt-server-bredr";
// How long the helpers get to come up before the test gives up on them.
constexpr int kStartBoundMs = 10000;
constexpr int kStartPollUs = 10000;

int spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // The pointers borrow from args, which outlives the spawn call.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp leaves pid unspecified on failure, so it is put back to -1, which callers test
  // and end_process ignores.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end_process(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Reaping leaves no zombie and makes sure the process is gone before the caller goes on.
  waitpid(pid, nullptr, 0);
}

bool server_answers() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", kServerPath);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

template <typename Ready>
bool wait_until(Ready ready) {
  // Counts only the sleeps, not the time spent in ready(): 10000 ms in steps of 10000 us gives up
  // to 1000 polls.
  for (int waited = 0; waited < kStartBoundMs * 1000; waited += kStartPollUs) {
    if (ready()) return true;
    usleep(kStartPollUs);
  }
  return false;
}

}  // namespace

BtvirtLine::BtvirtLine() {
  if (testsupport::find_program("btvirt").empty()) {
    problem_ = "btvirt is missing (Debian package bluez-test-tools)";
    program_missing_ = true;
    return;
  }
  if (testsupport::find_program("socat").empty()) {
    problem_ = "socat is missing (Debian package socat)";
    program_missing_ = true;
    return;
  }
  // flock blocks until another holder lets go. O_CLOEXEC keeps the spawned helpers from inheriting
  // the descriptor, which would hold the lock after this object closes it.
  lock_fd_ = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) < 0) {
    problem_ = "cannot take " + std::string(kLockPath);
    return;
  }
  char tmpl[] = "/tmp/tarnwick-btvirt-XXXXXX";
  if (!mkdtemp(tmpl)) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  link_ = dir_ + "/bt";

  // Done under the lock, so the path cannot be that of another BtvirtLine still in use.
  unlink(kServerPath);
  btvirt_pid_ = spawn({"btvirt", "-s", "-l0"});
  if (btvirt_pid_ < 0 || !wait_until(server_answers)) {
    problem_ = "btvirt did not come up";
    return;
  }
  socat_pid_ = spawn({"socat", "PTY,link=" + link_ + ",raw,echo=0", std::string("UNIX-CONNECT:") + kServerPath});
  if (socat_pid_ < 0 || !wait_until([&] { return access(link_.c_str(), F_OK) == 0; })) {
    problem_ = "socat did not come up";
    return;
  }
  // Held open so that socat keeps the pty between the program's opens.
  hold_fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (hold_fd_ < 0) problem_ = "cannot open " + link_;
}

const char *BtvirtLine::server_socket() { return kServerPath; }

BtvirtLine::~BtvirtLine() {
  // Teardown runs in reverse order of start-up, and the lock goes last so that the next holder
  // finds the fixed socket path free of this btvirt.
  if (hold_fd_ >= 0) close(hold_fd_);
  end_process(socat_pid_);
  end_process(btvirt_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

}  // namespace testsupport
