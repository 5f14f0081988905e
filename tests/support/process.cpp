// SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void apply_env(const std::map<std::string, std::string> &env, const std::vector<std::string> &unset) {
  for (const auto &name : unset) unsetenv(name.c_str());
  for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string> &env, const std::vector<std::string> &unset) {
  for (const auto &name : unset) remember(name);
  for (const auto &[name, value] : env) remember(name);
  apply_env(env, unset);
}

ScopedEnv::~ScopedEnv() {
  for (const auto &[name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string &name) {
  if (saved_.count(name)) return;
  const char *value = getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

ChildExec::ChildExec(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env, const std::vector<std::string> &unset) {
  words_.push_back(program);
  words_.insert(words_.end(), args.begin(), args.end());
  std::map<std::string, std::string> merged;
  for (char **entry = environ; *entry; entry++) {
    const char *equals = strchr(*entry, '=');
    if (equals) merged[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto &name : unset) merged.erase(name);
  for (const auto &[name, value] : env) merged[name] = value;
  for (const auto &[name, value] : merged) environment_.push_back(name + "=" + value);
  for (std::string &word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  for (std::string &entry : environment_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

void ChildExec::run() const {
  execve(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

namespace {

// A child that ends without reading all its input closes the pipe: the test
// sees that in the child's result, and the test binary must not die of SIGPIPE.
ssize_t write_unless_closed(int fd, const char *data, size_t length) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  ssize_t w = write(fd, data, length);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    const timespec none = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);  // the one this write raised
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return w;
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const ChildExec child(program, args, options.env, options.unset_env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    child.run();
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int left = remaining_ms(deadline);
    if (left == 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, n, killed ? 1000 : left) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write_unless_closed(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string &sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        int &fd = fds[i].fd == out_fd ? out_fd : err_fd;
        close(fd);
        fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = decode_status(raw);
  return result;
}

std::string find_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

RunResult run_tarnwick(const std::vector<std::string> &args, const RunOptions &options) {
  return run_program(TARNWICK_BIN, args, options);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &relative, const std::string &content) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

std::string TempDir::make_dir(const std::string &relative) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full);
  return full.string();
}

std::string startup_log() {
  // Counted from the manifest itself, not from the catalogue the tests may have changed.
  std::ifstream manifest(std::string(TARNWICK_SOURCE_DIR) + "/data/catalogue/manifest.csv");
  std::string line, log;
  bool header = true;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() > 5 && !fields[5].empty()) log += "debug Tarnwick: add regulatory data\n";
  }
  return log;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

PtySession::PtySession(const std::string &program, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env, unsigned short columns) {
  std::map<std::string, std::string> child_env = env;
  child_env["TERM"] = "dumb";
  const ChildExec child(program, args, child_env);
  winsize size = {24, columns, 0, 0};
  pid_t pid = forkpty(&master_, nullptr, nullptr, columns ? &size : nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) child.run();
  pid_ = pid;
  // Another session started later must not hold this terminal open.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool wait_in_system_call(int pid, const std::vector<long> &numbers, long first_argument, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  do {
    // "<number> <first argument> ..." while blocked, "running" otherwise.
    std::ifstream in(path);
    long number = -1;
    std::string argument;
    if (in >> number >> argument) {
      bool named = std::find(numbers.begin(), numbers.end(), number) != numbers.end();
      if (named && (first_argument < 0 || std::stol(argument, nullptr, 16) == first_argument)) return true;
    }
    usleep(1000);
  } while (remaining_ms(deadline) > 0);
  return false;
}

bool PtySession::wait_until_reading(int timeout_ms) {
  return wait_in_system_call(pid_, {SYS_read}, STDIN_FILENO, timeout_ms);
}

void PtySession::type(const std::string &keys) {
  wait_until_reading();
  send(keys);
}

void PtySession::send(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(master_, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

bool PtySession::pump(int timeout_ms) {
  pollfd fd = {master_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t r = read(master_, buf, sizeof buf);
  if (r > 0) output_.append(buf, static_cast<size_t>(r));
  return r > 0;
}

bool PtySession::wait_for(const std::string &needle, int timeout_ms) { return wait_for_after(needle, 0, timeout_ms); }

bool PtySession::wait_for_after(const std::string &needle, size_t from, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(needle, from) == std::string::npos) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    pump(left);
  }
  return true;
}

int PtySession::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // What it wrote just before it ended is still on the terminal.
      while (pump(0)) {
      }
      return decode_status(raw);
    }
    int left = remaining_ms(deadline);
    if (left == 0) return -1;
    pump(left < 50 ? left : 50);
  }
}

std::map<std::string, std::string> preload_env(const std::string &library) {
  std::string preload = library;
  if (const char *other = getenv("LD_PRELOAD"); other && *other) preload += std::string(":") + other;
  // A sanitized program wants its runtime first in the list; the library does not disturb it.
  std::string asan = "verify_asan_link_order=0";
  if (const char *other = getenv("ASAN_OPTIONS"); other && *other) asan = std::string(other) + ":" + asan;
  return {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", asan}};
}

std::map<std::string, std::string> SkippedSleeps::env() const {
  std::map<std::string, std::string> env = preload_env(TARNWICK_SKIP_SLEEPS_LIB);
  env["TARNWICK_TEST_SLEEP_LOG"] = dir_.path() + "/sleeps";
  return env;
}

std::vector<uint64_t> SkippedSleeps::slept() const {
  std::vector<uint64_t> waits;
  std::istringstream lines(read_file(dir_.path() + "/sleeps"));
  for (uint64_t us; lines >> us;) waits.push_back(us);
  return waits;
}

}  // namespace testsupport
