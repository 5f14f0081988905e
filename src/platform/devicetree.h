// SPDX-License-Identifier: Apache-2.0
// Board configuration from the device tree's "bluetooth" node: the registry
// files' node when one describes it, else the kernel's live tree, where the
// kernel binding's names stand in for the program's own (max-speed for
// transport-speed, local-bd-address for local-mac-address). Nothing is
// cached: every call reads again. The log says where each value came from.
#pragma once

#include <cstdint>
#include <string>

// Statuses of the getters.
inline constexpr int kDeviceTreeFound = 0;
inline constexpr int kDeviceTreeNotFound = 6;

// BT_BAUDRATE when set (any value), else "transport-speed" when it is
// 115200 or more, else 0.
uint32_t bt_transport_speed();

// The speed a vendor baud-rate command sends when none is typed and the tree
// gives none.
inline constexpr uint32_t kVendorDefaultBaud = 2400000;

// The speed a vendor baud-rate command sends: the typed value (a "$NAME"
// override announced on standard error), else the device tree's, else
// kVendorDefaultBaud. -1 when an override names an unset variable.
int bt_choose_vendor_speed(const char *text, uint32_t *rate);
// The 6 bytes of "local-mac-address" in stored order (the written order,
// most significant byte first); the tree's local-bd-address is turned round
// to that order, and all zeros there is no address.
int bt_local_address(uint8_t address[6]);
// A byte-data property of "bluetooth" in a malloc'd buffer the caller frees.
// A zero-length property gives length 0 and leaves data unset; a text
// property leaves both unset. Both still answer found.
int bt_calibration_blob(const char *property, uint8_t **data, uint16_t *length);
int bt_tx_calibration(uint8_t **data, uint16_t *length);
int bt_tx_calibration_ext(uint8_t **data, uint16_t *length);
int bt_rx_calibration(uint8_t **data, uint16_t *length);
int bt_velmar_calibration(uint8_t **data, uint16_t *length);

// True when the node says brcm,requires-autobaud-mode.
bool bt_requires_autobaud_mode();
// The 5 bytes of brcm,bt-pcm-int-params (routing, rate, frame type, sync
// mode, clock mode), the parameters of the PCM interface command.
int bt_pcm_int_params(uint8_t params[5]);
// The live tree's bluetooth node when no registry file describes one.
bool bt_tree_node(std::string *node);
