// SPDX-License-Identifier: Apache-2.0
// A bring-up that finds the controller where an earlier run left it. A
// controller whose power the program cannot cycle keeps the speed the last
// bring-up set, so the first HCI Reset at the host's speed gets no answer.
// Under a wait limit that reset then tries, once each and briefly, the speeds
// a bring-up of this board can have left it at, sets a controller that
// answers back to the host's speed with its vendor's baud-rate command, and
// goes on as if the reset had answered. A bring-up that works sends exactly
// what it sent without this: nothing happens before a reset has run out.
#pragma once

#include "identify/catalogue.h"

// Arms the recovery for the first HCI Reset of a bring-up of row.
void restart_recovery_arm(const FirmwareEntry *row);
// Takes it back when the bring-up ends.
void restart_recovery_disarm();
