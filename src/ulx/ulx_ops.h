// SPDX-License-Identifier: Apache-2.0
// The settings the ulx command changes on a Ulx controller: baud rate,
// Bluetooth address and local name.
#pragma once

#include <cstdint>

// Sets the controller's UART rate (text, a "$NAME" override, or null for the
// board's speed), then the host side. 0, or -1.
int ulx_set_baud(const char *text);
// Sets the controller's UART rate to rate, then the host side. 0, or -1.
int ulx_set_baud_rate(uint32_t rate);
// Sets the address from text ("11:22:33:44:55:66" or "$NAME") or, with null,
// from the device tree; sent most significant byte first. 0, or -1.
int ulx_set_bdaddr(const char *text);
// The six bytes of text in text order. 0, or -1 when missing or too short.
int ulx_parse_bdaddr(const char *text, uint8_t out[6]);
// Writes the local name (text, "$NAME", or null for the host name). 0, or -1.
int ulx_set_local_name(const char *text);
