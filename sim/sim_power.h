// SPDX-License-Identifier: Apache-2.0
// The simulated controller's power line: a gpio-sim value file (the level a
// program drives on a simulated line, which the kernel does not announce, so
// it is read every kSimPowerPollMs) or a GPIO line "chip:line" (chip a
// /dev/gpiochipN path or name, line an offset or a line name), held as an
// input whose edges wake the simulator. High is powered.
#pragma once

#include <string>

// The boot scripts hold the line off for 100 ms: a look this often sees it.
inline constexpr int kSimPowerPollMs = 10;

class SimPowerLine {
 public:
  SimPowerLine() = default;
  ~SimPowerLine();
  SimPowerLine(const SimPowerLine &) = delete;
  SimPowerLine &operator=(const SimPowerLine &) = delete;

  // 0, or -1 with the reason in *error.
  int open(const std::string &where, std::string *error);
  // 1 powered, 0 off, -1 when it cannot be read. *went_off (optional) is set
  // when a GPIO line went off since the last look, though it may be on again.
  int level(bool *went_off = nullptr);
  // The descriptor whose readiness tells a change, or -1: look every kSimPowerPollMs.
  int event_fd() const { return line_fd_; }

 private:
  int file_fd_ = -1;
  int line_fd_ = -1;
};
