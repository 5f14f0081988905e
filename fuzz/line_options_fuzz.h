// SPDX-License-Identifier: Apache-2.0
// The power, reset and wake targets: arbitrary words after the command; the
// line nodes held afterwards are what the words asked for, and no descriptor
// is lost or left over.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_world.h"
#include "platform/control_lines.h"

namespace fuzzworld {

inline uint64_t longest_pulse_us = 0;

inline void record_pulse(uint64_t microseconds) {
  if (microseconds > longest_pulse_us) longest_pulse_us = microseconds;
}

inline void release_lines() {
  bt_wake_release();
  bt_power_on();
  bt_reset_release();
}

// held: which node the command's "on"/"off" leaves held open (poweroff_fd for
// power and reset, wake_fd for wake).
inline int run_line_command(const char *command, const uint8_t *data, size_t size, int ControlLines::*held,
                            bool on_holds) {
  World &w = set_up();
  pulse_sleep = record_pulse;
  release_lines();
  int descriptors = open_descriptors();
  longest_pulse_us = 0;
  std::string line = command_line(command, data, size, {w.hcd_file});
  int status = run_command_line(line.c_str(), nullptr);

  // One word of "on" or "off" decides the node's state.
  std::vector<std::string> words;
  for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;) {
    size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end - at));
    at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
  }
  if (status == 0 && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    bool want_held = (words[1] == "on") == on_holds;
    if ((control_lines.*held != -1) != want_held) abort();
  }
  if (words.size() >= 2 && words[1] == "pulse" && control_lines.*held != -1) abort();  // a pulse ends released
  // A pulse is at most 2^31 ms long.
  if (longest_pulse_us > (uint64_t{1} << 31) * 1000) abort();
  release_lines();
  if (open_descriptors() != descriptors) abort();
  return 0;
}

}  // namespace fuzzworld
