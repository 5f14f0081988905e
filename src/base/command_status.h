// SPDX-License-Identifier: Apache-2.0
// The statuses the running of lines gives of its own, beside those a
// command's handler chooses. Plain enumerators: a status is an int wherever
// it travels (handlers, exit statuses, service replies).
#pragma once

enum CommandStatus : int {
  // Nothing ran: no interpreter, more than 256 words, an unknown sequence
  // name, a process that is ending, a request with no usable line.
  kCommandFailed = 1,
  // No memory for the private copy of a line.
  kCommandNoMemory = 2,
  // A script file that cannot be opened, or that a service caller may not run.
  kScriptNotOpened = 3,
  // Under TARNWICK_STRICT: a line that said "Device not open yet", whatever
  // its command returned.
  kStrictDeviceNotOpen = 126,
  // Under TARNWICK_STRICT: a first word that names no command, as a shell's
  // "command not found".
  kStrictUnknownCommand = 127,
};
