// SPDX-License-Identifier: Apache-2.0
// The sample board of data/sample-board ("fenwick", a BCM4350C5 from Murata) for end-to-end tests.
#pragma once

#include <string>

#include "platform/catalogue.h"
#include "sim/sim.h"
#include "support/process.h"

namespace testsupport {

// Copies the board's files into root; false when the repository has none.
bool copy_sample_board(const TempDir &root);

// Makes sim the board's controller (Broadcom's company id, the chip's LMP subversion).
void make_sample_controller(Sim &sim);

// The catalogue row of the board's built-in image.
const FirmwareEntry *sample_board_row();

}  // namespace testsupport
