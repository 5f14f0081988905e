// SPDX-License-Identifier: Apache-2.0
// The way out, and the two flags the interpreter and start-up share.
#pragma once

// True while serving as the named service; quit/exit then only close the device.
extern bool service_mode;
// True in interactive mode: dispatched lines go to the line editor's history.
extern bool history_enabled;

// Releases the wake line, closes the device, and ends the process with
// status 0 unless service_mode is set.
void shell_exit();
