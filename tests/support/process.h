// SPDX-License-Identifier: Apache-2.0
// Running the real binaries as a user would, for end-to-end tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the environment
  std::vector<std::string> unset_env;
  std::string input;                        // standard input (a pipe)
  int timeout_ms = 30000;                   // killed after this; status 128 + 9
};

// Runs program with args and returns what it printed and its exit status.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options = {});

// Changes this process's environment.
void apply_env(const std::map<std::string, std::string> &env, const std::vector<std::string> &unset);

// Sets and unsets environment variables until it goes, then puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(const std::map<std::string, std::string> &env, const std::vector<std::string> &unset = {});
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void remember(const std::string &name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A program, its words and its environment, prepared before fork(): the child
// of a process with threads (the simulators) may only make async-signal-safe
// calls, and a malloc there can wait forever on a lock another thread held at
// the fork, so the child does nothing but run() this.
class ChildExec {
 public:
  ChildExec(const std::string &program, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env = {}, const std::vector<std::string> &unset = {});
  // Becomes the program (exit 127 when it cannot be run).
  [[noreturn]] void run() const;

 private:
  std::vector<std::string> words_, environment_;
  std::vector<char *> argv_, envp_;
};

// Full path of an installed program: PATH, then the sbin directories a
// non-root PATH lacks; empty when it is not installed.
std::string find_program(const std::string &name);

// What every run of the binary logs at start-up, before its first command:
// "add regulatory data" once per regulatory table of the manifest.
std::string startup_log();

// The tarnwick binary built with the tests.
RunResult run_tarnwick(const std::vector<std::string> &args, const RunOptions &options = {});

// A private root (TARNWICK_ROOT) in a fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file (parents created) and returns its full path.
  std::string write(const std::string &relative, const std::string &content) const;
  std::string make_dir(const std::string &relative) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// The environment that preloads library into a program run (before any
// LD_PRELOAD already set), sanitized builds included.
std::map<std::string, std::string> preload_env(const std::string &library);

// The waits of real runs of the binary, recorded instead of sat out: env()
// preloads a small library into the program that answers every nanosleep at
// once and notes its length. For runs whose sleeps only pace the hardware
// (a boot's msleep lines), not for tests of the sleeping itself.
class SkippedSleeps {
 public:
  // Added to a run's environment.
  std::map<std::string, std::string> env() const;
  // Every wait so far, in microseconds, in the order made.
  std::vector<uint64_t> slept() const;

 private:
  TempDir dir_;
};

// Waits until process pid is blocked in one of the system calls numbers
// (with first_argument as its first argument, unless -1), as /proc shows it;
// false after timeout_ms.
bool wait_in_system_call(int pid, const std::vector<long> &numbers, long first_argument = -1,
                         int timeout_ms = 5000);

// A program running on a pseudo-terminal, driven like a person at a keyboard.
class PtySession {
 public:
  // columns: the terminal's width (0: the pty's default, which tells none).
  PtySession(const std::string &program, const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env = {}, unsigned short columns = 0);
  ~PtySession();
  void send(const std::string &text);
  // Waits until the program reads its terminal (standard input): keys sent
  // before that reach the terminal's own line handling, not the program's
  // line editor, which has not set the terminal up yet.
  bool wait_until_reading(int timeout_ms = 5000);
  // Keys for the line editor: waits until it reads, then sends them.
  void type(const std::string &keys);
  // Reads until the screen output contains needle or timeout_ms passes.
  bool wait_for(const std::string &needle, int timeout_ms = 5000);
  // The same for output from offset from on (what came after an earlier point).
  bool wait_for_after(const std::string &needle, size_t from, int timeout_ms = 5000);
  // Waits for the process to end, then takes in all it wrote; exit status or
  // -1 on timeout.
  int wait_exit(int timeout_ms = 5000);
  const std::string &output() const { return output_; }
  int pid() const { return pid_; }

 private:
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
  // Reads what the terminal has within timeout_ms; false when nothing came.
  bool pump(int timeout_ms);
};

}  // namespace testsupport
