// What the command fuzz targets share: a private root with control nodes, an
// in-process simulated controller on a pty, and fuzzed bytes turned into the
// words of one command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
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

// Once per process: the root, its nodes and a Broadcom simulator serving a pty.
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
  service_mode = true;  // quit and exit must not end the fuzzer
  w.sim = new Sim("broadcom");
  if (w.sim->start() != 0) abort();
  w.initial = w.sim->snapshot();
  setenv("BT_UART", w.sim->path().c_str(), 1);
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
  w.sim->modify([&](SimState &s) { s = w.initial; });
  w.sim->clear_record();
  if (!transport.is_open && uart_open(w.sim->path().c_str(), 115200) != 0) abort();
  transport.ops.flush(transport.handle);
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

// Open descriptors of this process.
inline int open_descriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) n++;
    closedir(dir);
  }
  return n;
}

}  // namespace fuzzworld
