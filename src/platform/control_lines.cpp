// SPDX-License-Identifier: Apache-2.0
#include "platform/control_lines.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/sleep.h"
#include "platform/mgmt.h"

ControlLines control_lines = {-1, -1, -1};
PulseSleep pulse_sleep = sleep_us;

namespace {

// A line is asserted by holding its node open, read-only, nothing else.
// False (errno set) when the node cannot be opened.
bool assert_line(int &fd, const std::string &path) {
  if (fd != -1) return true;
  fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) return true;
  fd = -1;
  return false;
}

void release_line(int &fd) {
  if (fd == -1) return;
  close(fd);
  fd = -1;
}

}  // namespace

std::string control_node_poweroff() { return root_path("/dev/btpoweroff"); }
std::string control_node_reset() { return root_path("/dev/btreset"); }
std::string control_node_wake() { return root_path("/dev/btwake"); }

void pulse_sleep_real(uint64_t microseconds) { sleep_real_us(microseconds); }

void control_lines_reset() {
  release_line(control_lines.wake_fd);
  release_line(control_lines.reset_fd);
  release_line(control_lines.poweroff_fd);
  pulse_sleep = sleep_us;
}

void bt_power_off() {
  if (kolvabt_mgmt_present()) {
    uint32_t code = kolvabt_power_off();
    if (code != 0) tlog_error("tarnwick: power off failed: error 0x%08X", code);
    return;
  }
  if (!assert_line(control_lines.poweroff_fd, control_node_poweroff()))
    tlog_error("tarnwick: reg on failed: error %d", errno);
}

void bt_power_on() {
  if (kolvabt_mgmt_present()) {
    uint32_t code = kolvabt_power_on();
    if (code != 0) tlog_error("tarnwick: power on failed: error 0x%08X", code);
    return;
  }
  release_line(control_lines.poweroff_fd);
}

void bt_reset_assert() {
  if (!assert_line(control_lines.reset_fd, control_node_reset())) tlog_error("tarnwick: reset failed: error %d", errno);
}

void bt_reset_release() { release_line(control_lines.reset_fd); }

void bt_wake_assert() {
  if (!assert_line(control_lines.wake_fd, control_node_wake())) tlog_error("tarnwick: wake failed: error %d", errno);
}

void bt_wake_release() { release_line(control_lines.wake_fd); }
