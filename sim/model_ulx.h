// SPDX-License-Identifier: Apache-2.0
// The Ulx controller model ("ulx"): a Kolva controller answering the version
// query (0xFE1F) in the layout its version calls for (which the status report
// reads too), the random seed (0xFE44), the baud rate (0xFF36), the address
// (0xFC06, most significant byte first), SCO routing (0xFE10, 0xFE11) and the
// records of init and boot streams, which it keeps in order. Its answer is
// set through sim_ulx_set_version. ACL and SCO streams for the captures go
// out with Sim::send and the sim_h4_acl/sim_h4_sco builders.
#pragma once

#include <cstdint>

#include "sim/sim.h"

// What the version query reports.
struct SimUlxVersion {
  uint8_t major = 8;
  uint8_t minor = 32;
  bool three_numbers = false;  // a third version number before the revision
  uint8_t internal_minor = 0;  // that third number
  uint8_t revision = 0x20;
  uint8_t mode = 1;
  uint16_t root_clock = 0x0100;
  bool long_answer = true;  // the full status fields (61 parameter bytes or more)
  uint32_t baud_rate = 115200;
  uint32_t mac_bin_id = 0x4d414301;
  uint32_t phy_bin_id = 0x50485901;
};

// The return parameters (after the status) of that answer.
SimBytes sim_ulx_version_answer(const SimUlxVersion &version);
// Makes the model answer with version from now on.
void sim_ulx_set_version(Sim &sim, const SimUlxVersion &version);

// State names in SimState::values.
inline constexpr const char *kSimUlxVersionKey = "ulx.version";
inline constexpr const char *kSimUlxSeedKey = "ulx.seed";
inline constexpr const char *kSimUlxBaudKey = "ulx.baud";            // 4 bytes, as sent
inline constexpr const char *kSimUlxScoRouteKey = "ulx.sco_route";    // the 5 parameters
inline constexpr const char *kSimUlxScoSetupKey = "ulx.sco_setup";    // {1} once 0xFE11 came
inline constexpr const char *kSimUlxRecordsKey = "ulx.records";       // opcode, length, parameters...

// Record opcodes of init and boot streams; the launch record gets no answer.
inline constexpr uint16_t kSimUlxOpInitRecord = 0xFF80;
inline constexpr uint16_t kSimUlxOpBootRecord = 0xFF81;
inline constexpr uint16_t kSimUlxOpLaunch = 0xFF83;
