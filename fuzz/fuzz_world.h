// SPDX-License-Identifier: Apache-2.0
// What the command fuzz targets share: a private root with control nodes, an
// in-process simulated controller on a pty, and fuzzed bytes turned into the
// words of one command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/interp.h"
#include "shell/shell.h"
#include "sim/sim.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace fuzzworld {

struct World {
  std::string root;
  std::string hcd_file;  // a small valid HCD file in the root
  Sim *sim = nullptr;
  SimState initial;  // the controller as it started
  const char *model = "broadcom";  // the simulator's model; a target may pick another before set_up
};

inline void remove_root();

inline World &world() {
  static World w;
  return w;
}

inline void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(world().root, ignored);
}

inline void write_file(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh simulator serving a pty; BT_UART names it.
inline void start_sim(World &w) {
  delete w.sim;
  w.sim = new Sim(w.model);
  if (w.sim->start() != 0) abort();
  w.initial = w.sim->snapshot();
  if (getenv("TARNWICK_FUZZ_TRACE")) w.sim->set_trace(stderr);  // what the controller got, for a replay
  setenv("BT_UART", w.sim->path().c_str(), 1);
}

// Once per process: the root, its nodes and a simulator (Broadcom unless the
// target chose another model) serving a pty.
inline World &set_up() {
  World &w = world();
  if (w.sim) return w;
  char tmpl[] = "/tmp/tarnwick-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  w.root = tmpl;
  atexit(remove_root);
  for (const char *node : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) write_file(w.root + node, "");
  std::filesystem::create_directories(w.root + "/etc/tarnwick/registry");
  // Download Minidriver is sent by the loader itself; the file holds one Write RAM and a Launch RAM.
  w.hcd_file = w.root + "/small.hcd";
  write_file(w.hcd_file, std::string("\x4c\xfc\x05\x00\x00\x20\x00\xaa\x4e\xfc\x04\xff\xff\xff\xff", 15));
  setenv("TARNWICK_ROOT", w.root.c_str(), 1);
  unsetenv("TARNWICK_LOG");
  unsetenv("TARNWICK_BTSNOOP");
  unsetenv("BT_BAUDRATE");
  // The controller is the simulator: the built-in stand-ins may go to it.
  setenv("TARNWICK_STANDIN_FIRMWARE", "1", 1);
  service_mode = true;  // quit and exit must not end the fuzzer
  start_sim(w);
  return w;
}

inline void close_device() {
  if (transport.is_open) transport.ops.close(transport.handle);
  transport_reset();
}

// Each run starts with the controller as it started (a download or a sleep
// mode of an earlier run changes how it answers) and nothing unread.
inline void open_sim() {
  World &w = world();
  if (!w.sim->line_open()) {  // closed by the run bound
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
    start_sim(w);
  }
  w.sim->modify([&](SimState &s) { s = w.initial; });
  w.sim->clear_record();
  if (!transport.is_open && uart_open(w.sim->path().c_str(), 115200) != 0) abort();
  transport.ops.flush(transport.handle);
}

// Every wait for the controller blocks without a limit by design, and now
// and then a reply of the simulator does not reach a waiting host (seen under
// the sanitizers after thousands of runs). A run still going after
// kRunBoundMs has the line closed under it, so it ends as with a controller
// that went away; the targets check what the words do, not the simulator.
inline constexpr int kRunBoundMs = 3000;

struct RunGuard {
  std::mutex lock;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

inline RunGuard &run_guard() {
  static RunGuard guard;
  static std::thread watcher([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> hold(guard.lock);
      if (std::chrono::steady_clock::now() > guard.deadline) {
        guard.deadline = std::chrono::steady_clock::time_point::max();
        world().sim->close_line();
      }
    }
  });
  static bool detached = (watcher.detach(), true);
  (void)detached;
  return guard;
}

// Brackets one run: from begin_run to end_run the bound applies.
inline void begin_run() {
  RunGuard &g = run_guard();
  std::lock_guard<std::mutex> hold(g.lock);
  g.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
}

inline void end_run() {
  RunGuard &g = run_guard();
  std::lock_guard<std::mutex> hold(g.lock);
  g.deadline = std::chrono::steady_clock::time_point::max();
}

// The fuzzed bytes as the rest of a command line: NUL and line ends become
// blanks; a word holding a '/' names one of paths, picked by its first byte,
// so no input reaches files outside the fuzzer's own.
inline std::string command_line(const char *command, const uint8_t *data, size_t size,
                                const std::vector<std::string> &paths) {
  std::string line = command;
  std::string word;
  auto flush = [&] {
    if (word.find('/') != std::string::npos && !paths.empty())
      word = paths[static_cast<uint8_t>(word[0]) % paths.size()];
    line += word;
    word.clear();
  };
  line += ' ';
  for (size_t i = 0; i < size; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n' || c == '\r') c = ' ';
    if (c == ' ' || c == '\t') {
      flush();
      line += c;
    } else {
      word += c;
    }
  }
  flush();
  return line;
}

// True when every byte the controller received since the last clear was part of a command packet.
inline bool only_command_packets() {
  for (const SimPacket &p : world().sim->packets())
    if (p.kind != SimPacketKind::Command) return false;
  return true;
}

// The open descriptors of this process, pipes left out: a sanitizer in any
// thread may hold a pipe for a moment (it probes memory through one), and the
// commands under test open none.
inline int open_descriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(dir)) {
      struct stat st;
      if (entry->d_name[0] != '.' && fstat(atoi(entry->d_name), &st) == 0 && S_ISFIFO(st.st_mode)) continue;
      n++;
    }
    closedir(dir);
  }
  return n;
}

}  // namespace fuzzworld
