/*
 * Closes a line's descriptor, if one is held, and marks it -1, so releasing the same line twice
 * never closes a reused descriptor number.
 */
#include "power/control_lines.h"

#include <unistd.h>

ControlLines control_lines = {-1, -1, -1};

namespace {

void release(int &fd) {
  if (fd == -1) return;
  close(fd);
  fd = -1;
}

}  // namespace

// The asserting operations arrive with the power commands.
void bt_power_off() {}
void bt_power_on() { release(control_lines.poweroff_fd); }
void bt_reset_assert() {}
void bt_reset_release() { release(control_lines.reset_fd); }
void bt_wake_assert() {}
void bt_wake_release() { release(control_lines.wake_fd); }
