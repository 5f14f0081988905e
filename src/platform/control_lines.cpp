// SPDX-License-Identifier: Apache-2.0
#include "platform/control_lines.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/sleep.h"
#include "platform/board_lines.h"
#include "platform/gpio_line.h"
#include "platform/mgmt.h"

ControlLines control_lines = {-1, -1, -1};
PulseSleep pulse_sleep = sleep_us;

namespace {

// A line is its node where the node exists, else the board's GPIO line.
// The GPIO line keeps the binding's meaning: shutdown-gpios is high while
// the controller is powered, reset-gpios and device-wakeup-gpios are high
// while they act; asserted is the line's value while the program holds it.
struct LineRole {
  int ControlLines::*fd;
  const char *node;
  BoardLine gpio;
  int asserted;
  const char *name;
};

constexpr LineRole kPowerOffLine = {&ControlLines::poweroff_fd, "/dev/btpoweroff", BoardLine::Shutdown, 0, "Power-off"};
constexpr LineRole kResetLine = {&ControlLines::reset_fd, "/dev/btreset", BoardLine::Reset, 1, "Reset"};
constexpr LineRole kWakeLine = {&ControlLines::wake_fd, "/dev/btwake", BoardLine::DeviceWakeup, 1, "Wake"};

// Which held descriptors are GPIO line requests, by BoardLine.
bool gpio_held[kBoardLineCount];

LineResult release_line(const LineRole &role);
void release_gpio_lines();

bool node_exists(const LineRole &role) { return access(root_path(role.node).c_str(), F_OK) == 0; }

bool hold_gpio(const LineRole &role, const GpioLineRef &line_ref) {
  if (line_ref.chip_path.empty()) {
    tlog_error("%s line: no GPIO chip found for %s", role.name, line_ref.origin.c_str());
    errno = ENODEV;
    return false;
  }
  int fd = gpio_line_request(line_ref.chip_path, line_ref.offset, line_ref.active_low, role.asserted);
  if (fd < 0) return false;
  control_lines.*role.fd = fd;
  gpio_held[static_cast<size_t>(role.gpio)] = true;
  // The kernel frees a request at exit but leaves its level; a node closed
  // at exit is released, so a GPIO line held then is released too.
  static bool exit_release = atexit(release_gpio_lines) == 0;
  (void)exit_release;
  tlog_info("%s line is %s line %u (active %s), from %s", role.name, line_ref.chip_path.c_str(), line_ref.offset,
            line_ref.active_low ? "low" : "high", line_ref.origin.c_str());
  return true;
}

bool line_exists(const LineRole &role) {
  GpioLineRef line_ref;
  return node_exists(role) || board_line_find(role.gpio, &line_ref);
}

// Asserts the line: a node is held open read-only, nothing else; a GPIO
// line is requested at its asserted value. errno is set unless Done.
LineResult assert_line(const LineRole &role) {
  int &fd = control_lines.*role.fd;
  if (fd != -1) return LineResult::Done;
  GpioLineRef line_ref;
  if (!node_exists(role) && board_line_find(role.gpio, &line_ref))
    return hold_gpio(role, line_ref) ? LineResult::Done : LineResult::Failed;
  fd = open(root_path(role.node).c_str(), O_RDONLY);
  if (fd >= 0) return LineResult::Done;
  fd = -1;
  return errno == ENOENT ? LineResult::Missing : LineResult::Failed;
}

// A GPIO line is driven to its released value before it is freed, so the
// board is left as closing the node leaves it. Freed even when that fails.
LineResult release_line(const LineRole &role) {
  int &fd = control_lines.*role.fd;
  if (fd == -1) return LineResult::Done;
  LineResult result = LineResult::Done;
  bool &gpio = gpio_held[static_cast<size_t>(role.gpio)];
  if (gpio && gpio_line_set(fd, !role.asserted) != 0) {
    tlog_error("%s line: cannot drive it to its released value: error %d", role.name, errno);
    result = LineResult::Failed;
  }
  gpio = false;
  close(fd);
  fd = -1;
  return result;
}

// The node's open failure in the log as the line operation names it.
LineResult assert_or_say(const LineRole &role, const char *failed) {
  LineResult result = assert_line(role);
  if (result != LineResult::Done) tlog_error("tarnwick: %s failed: error %d", failed, errno);
  return result;
}

// A management-driver call's code: logged and Failed when not 0.
LineResult driver_result(uint32_t code, const char *what) {
  if (code == 0) return LineResult::Done;
  tlog_error("tarnwick: %s failed: error 0x%08X", what, code);
  return LineResult::Failed;
}

const LineRole *const kLines[] = {&kPowerOffLine, &kResetLine, &kWakeLine};

void release_gpio_lines() {
  for (const LineRole *role : kLines)
    if (gpio_held[static_cast<size_t>(role->gpio)]) release_line(*role);
}

}  // namespace

std::string control_node_poweroff() { return root_path(kPowerOffLine.node); }
std::string control_node_reset() { return root_path(kResetLine.node); }
std::string control_node_wake() { return root_path(kWakeLine.node); }

bool bt_power_line_exists() { return line_exists(kPowerOffLine); }

void pulse_sleep_real(uint64_t microseconds) { sleep_real_us(microseconds); }

void control_lines_reset() {
  release_line(kWakeLine);
  release_line(kResetLine);
  release_line(kPowerOffLine);
  pulse_sleep = sleep_us;
}

LineResult bt_power_off() {
  if (kolvabt_mgmt_present()) return driver_result(kolvabt_power_off(), "power off");
  return assert_or_say(kPowerOffLine, "reg on");
}

LineResult bt_power_on() {
  if (kolvabt_mgmt_present()) return driver_result(kolvabt_power_on(), "power on");
  return release_line(kPowerOffLine);
}

LineResult bt_reset_assert() { return assert_or_say(kResetLine, "reset"); }

LineResult bt_reset_release() { return release_line(kResetLine); }

LineResult bt_wake_assert() { return assert_or_say(kWakeLine, "wake"); }

LineResult bt_wake_assert_if_present() {
  return line_exists(kWakeLine) ? bt_wake_assert() : LineResult::Missing;
}

LineResult bt_wake_release() { return release_line(kWakeLine); }
