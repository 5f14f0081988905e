// SPDX-License-Identifier: Apache-2.0
// Start-up modes and the way out.
#pragma once

// True while serving as the named service; quit/exit then only close the device.
extern bool service_mode;
// True in interactive mode: dispatched lines go to the line editor's history.
extern bool history_enabled;

// Releases the wake line, closes the device, and ends the process with
// status 0 unless service_mode is set.
void shell_exit();

enum class SequenceKind : int;
// -F after the name is mapped: runs the sequence; its status is the exit
// status under TARNWICK_STRICT, 0 otherwise.
int run_sequence_of_kind(SequenceKind kind);

// The whole of main: picks a start-up mode from the options.
int tarnwick_main(int argc, char **argv);
