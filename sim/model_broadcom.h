// SPDX-License-Identifier: Apache-2.0
// What the Broadcom model offers beyond its rows.
#pragma once

#include "sim/sim.h"

// The records of the last firmware download as an HCD file holds them: each
// command packet without its H4 type byte, Launch RAM included.
SimBytes sim_broadcom_firmware_file(const SimState &state);
