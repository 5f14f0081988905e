// Properties of the device tree's "bluetooth" node.
#pragma once

#include <cstdint>

uint32_t bt_transport_speed();
int bt_local_address(uint8_t address[6]);
int bt_calibration_blob(const char *property, uint8_t **data, uint16_t *length);
int bt_tx_calibration(uint8_t **data, uint16_t *length);
int bt_tx_calibration_ext(uint8_t **data, uint16_t *length);
int bt_rx_calibration(uint8_t **data, uint16_t *length);
int bt_velmar_calibration(uint8_t **data, uint16_t *length);
