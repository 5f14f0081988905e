// SPDX-License-Identifier: Apache-2.0
// Engineering operations: RSSI sweep and controller RAM writes.
#pragma once

int bcm_rssi_sweep(const char *argument);
int bcm_write_ram(const char *argument);
