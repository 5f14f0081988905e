// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "shell/commands.h"
#include "shell/interp.h"
#include "shell/utility.h"

// Holds the shell's commands as rows of name, help text and handler, and prints them as the
// general help. The listing walks the rows until it meets a null handler, so the row of null
// pointers must stay last and new commands go above it. A row added there appears in the help with
// no other change.
const CommandEntry command_table[] = {
    {"?", "Print out all commands and some help.", cmd_help},
    {"autobaud", "Run automatic baud rate on the selected device.", tarnwick_command_autobaud},
    {"device", "Select the device to communicate over.", cmd_device},
    {"hci", "Send an HCI command to the Bluetooth device.", cmd_hci},
    {"ulx", "ULX specific operations.", cmd_ulx},
    {"bcm", "Broadcom specific operations.", cmd_bcm},
    {"msleep", "Sleep the caller for the given number of milliseconds", cmd_msleep},
    {"spam", "Spam data to the UART", cmd_spam},
    {"if", "if <test> ? a : b", cmd_if},
    {"true", "true", cmd_true},
    {"false", "false", cmd_false},
    {"echo", "echo", cmd_echo},
    {"power", "Power on/off the Bluetooth device.", cmd_power},
    {"reset", "Reset on/off/pulse the Bluetooth device.", cmd_reset},
    {"wake", "Wake on/off/pulse the Bluetooth device.", cmd_wake},
    {nullptr, nullptr, nullptr},
};

int cmd_help(int, char **, char **) {
  fputs("Tarnwick Help\n", stderr);
  // Names are padded to 16 columns; a longer one would push its help text out of line.
  for (const CommandEntry *row = command_table; row->handler; row++)
    fprintf(stderr, "  %-16s : %s\n", row->name, row->help);
  fputs("Give any commands '-h' for more details.\n", stderr);
  return 0;
}
