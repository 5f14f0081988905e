// The power-off, reset and wake lines, each asserted while its node is held open.
#pragma once

struct ControlLines {
  int wake_fd;
  int reset_fd;
  int poweroff_fd;
};

extern ControlLines control_lines;

void bt_power_off();
void bt_power_on();
void bt_reset_assert();
void bt_reset_release();
void bt_wake_assert();
void bt_wake_release();
