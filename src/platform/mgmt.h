// SPDX-License-Identifier: Apache-2.0
// The Bluetooth management driver ("KolvaBTMgmt"): one connection for the
// life of the process, and its power-on and power-off methods.
#pragma once

#include <cstdint>

// 0 when the connection is open, 5 when the driver is absent or refuses.
int kolvabt_mgmt_connect();
// True exactly when kolvabt_mgmt_connect answers 0 (which it calls).
bool kolvabt_mgmt_present();
// 0, or the driver's or the connect call's code.
uint32_t kolvabt_power_on();
uint32_t kolvabt_power_off();

// Tests only: closes the connection and forgets that the driver was absent.
void kolvabt_mgmt_forget();

// N when the management driver is the kernel's management interface on
// hciN (mgmt:N) and connected, else -1.
int kolvabt_mgmt_kernel_index();
