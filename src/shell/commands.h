// SPDX-License-Identifier: Apache-2.0
// Handlers of the command-table rows that live in other subsystems; each
// subsystem declares its own.
#pragma once

#include "bcm/bcm_cmd.h"
#include "board/ulx_cmd.h"
#include "hci/autobaud.h"
#include "hci/hci_cmd.h"
#include "power/power_cmd.h"
#include "transport/transport_cmd.h"
