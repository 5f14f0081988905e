// SPDX-License-Identifier: Apache-2.0
// The sample board of data/sample-board ("fenwick", a BCM4350C5 from Murata) for end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "identify/catalogue.h"
#include "sim/sim.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace testsupport {

// data/sample-board of the source tree, or TARNWICK_SAMPLE_BOARD from the environment.
std::string sample_board_dir();
bool sample_board_present();

// Copies the board's files into root; false when the repository has none.
bool copy_sample_board(const TempDir &root);

// Makes sim the board's controller (Broadcom's company id, the chip's LMP subversion).
void make_sample_controller(Sim &sim);

// The waits of a built-in Broadcom boot, in microseconds: the script's msleep
// lines, and the minidriver's settle inside "bcm -W".
inline const std::vector<uint64_t> kBootWaitsUs = {100000, 100000, 200000, 50000, 200000, 200000, 200000, 200000};

// The catalogue row of the board's built-in image.
const FirmwareEntry *sample_board_row();

}  // namespace testsupport

// Skips a test without the sample board, or fails it under CI.
#define REQUIRE_SAMPLE_BOARD() \
  REQUIRE_INPUT(testsupport::sample_board_present(), "no sample board in " + testsupport::sample_board_dir())
