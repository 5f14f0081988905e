// SPDX-License-Identifier: Apache-2.0
// The built-in scripts the catalogue rows carry: init, deepsleep and the four
// boot variants A to D.
#pragma once

#include <cstddef>
#include <span>

#include "identify/catalogue.h"

// Every line of a script, in order.
using ScriptLines = std::span<const char *const>;

ScriptLines builtin_init_lines();
ScriptLines builtin_deepsleep_lines();
// Variant 'A', 'B', 'C' or 'D'; empty for any other letter.
ScriptLines builtin_boot_lines(char variant);
// The lines of a built-in boot script; empty for any other function.
ScriptLines builtin_boot_lines_of(BuiltinScript script);

// Runs lines in order through the installed command runner and stops at the
// first that fails (a script file's lines all run: command_runner_run_file).
int run_builtin_lines(ScriptLines lines);
// The same as run_builtin_lines, under the name earlier callers used.
int run_script_lines(ScriptLines lines);

// The scripts as catalogue rows take them.
int builtin_init_script(const FirmwareEntry *row);
int builtin_deepsleep_script(const FirmwareEntry *row);
int builtin_boot_script_a(const FirmwareEntry *row);
int builtin_boot_script_b(const FirmwareEntry *row);
int builtin_boot_script_c(const FirmwareEntry *row);
int builtin_boot_script_d(const FirmwareEntry *row);
// The boot script of a variant letter of the manifest, or null.
BuiltinScript builtin_boot_script(char variant);
