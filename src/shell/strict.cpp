// SPDX-License-Identifier: Apache-2.0
#include "shell/strict.h"

#include "shell/interp.h"
#include "transport/transport.h"

namespace {
// Makes failures visible in the exit status: a line's effect on two running counters overrides the
// status its command returned, and out-of-range statuses are clamped, so 256 or -1 becomes 255.
constexpr int kExitStatusMax = 255;
}  // namespace

int strict_exit_status(int status) {
  if (status == 0) return 0;
  return status > 0 && status <= kExitStatusMax ? status : kExitStatusMax;
}

int run_strict_command_line(const char *line, char **output) {
  // The counts run on across lines, so only a change matters.
  unsigned unknown_before = unknown_commands_said();
  unsigned not_open_before = transport_not_open_said();
  int status = run_command_line(line, output);
  if (unknown_commands_said() != unknown_before) return kStrictUnknownCommand;
  if (transport_not_open_said() != not_open_before) return kStrictDeviceNotOpen;
  return status;
}
