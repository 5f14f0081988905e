// SPDX-License-Identifier: Apache-2.0
// Start-up modes.
#pragma once

enum class SequenceKind : int;
// -F after the name is mapped: runs the sequence; its status is the exit
// status under TARNWICK_STRICT, 0 otherwise.
int run_sequence_of_kind(SequenceKind kind);

// The whole of main: picks a start-up mode from the options.
int tarnwick_main(int argc, char **argv);
