// SPDX-License-Identifier: Apache-2.0
// Bringing a Ulx controller up: the init records, and the boot download with
// its power cycle, run when the controller's bin id is not the expected one.
#pragma once

#include <cstdint>

#include "base/paths.h"

// Files under the root prefix.
inline constexpr const char *kUlxInitFile = TARNWICK_CONFIG_DIR "/ulx_init.hcd";
inline constexpr const char *kUlxBootFile = TARNWICK_CONFIG_DIR "/ulx_boot.hcd";
inline constexpr const char *kUlxBinIdFile = TARNWICK_CONFIG_DIR "/bin_id.ulx";

// Both report their outcome in the log only. The boot's status is 0, or 1
// (a lost line's) when a user's interrupt ended it where it stood.
void ulx_init();
int ulx_boot();

// The controller's bin id from its version answer, 0 when it has none.
uint32_t ulx_read_mac_bin_id();
// The expected bin id, decimal on the first line of the bin id file; 0 when
// the file is missing or empty.
uint32_t ulx_read_cpf_bin_id();

// Runs one command line of the boot through the installed command runner.
int ulx_run_line(const char *line);
