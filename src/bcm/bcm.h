// SPDX-License-Identifier: Apache-2.0
// The operations of the bcm command on a Broadcom controller.
#pragma once

#include <cstdint>

int bcm_set_bdaddr(int handle, const char *text);
int bcm_parse_bdaddr(const char *text, uint8_t out[6]);
int bcm_set_baud(int handle, const char *text);
// Update UART Baud Rate to rate; the host follows once it is acknowledged. 0, or -1.
int bcm_set_baud_rate(int handle, uint32_t rate);
int bcm_set_local_name(const char *text);
int bcm_set_sleep_mode(int handle, const char *list);
int bcm_read_power(char **output);

