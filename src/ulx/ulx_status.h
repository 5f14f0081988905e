// SPDX-License-Identifier: Apache-2.0
// Ulx diagnostics: the system status report, the random seed, and raw ACL
// and SCO captures from the UART into files of the capture directory.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int kUlxStatusFailed = 65535;
inline constexpr size_t kUlxCaptureBufferSize = 960;
// Reads one field of the SCO capture may take before it gives up.
inline constexpr int kUlxScoFieldReads = 29999;

// 0, or kUlxStatusFailed.
int ulx_system_status();
int ulx_send_rand_seed();
// 0, or 1 when the capture file cannot be created (ACL), a packet does not
// arrive whole or the line goes away (SCO).
int ulx_capture_acl();
int ulx_capture_sco();

// Full path of a capture file in the capture directory.
std::string ulx_capture_path(const char *file_name);
