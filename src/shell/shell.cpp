// SPDX-License-Identifier: Apache-2.0
// Below both the interpreter (quit, exit, history) and start-up.
#include "shell/shell.h"

#include <cstdlib>

#include "platform/control_lines.h"
#include "transport/transport.h"

bool service_mode = false;
bool history_enabled = false;

void shell_exit() {
  bt_wake_release();
  if (transport.is_open) transport.ops.close(transport.handle);
  if (!service_mode) exit(0);
}
