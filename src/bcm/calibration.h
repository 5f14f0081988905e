// SPDX-License-Identifier: Apache-2.0
// Per-board radio calibration and the regulatory power table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "identify/catalogue.h"  // kRegulatoryTableSize

int bcm_load_calibration();
void bcm_load_regulatory();
// The store keeps one table: the last one added, else the one the catalogue
// registered last.
int add_regulatory_data(const uint8_t *table);
const uint8_t *get_regulatory_data();
// Empties the store: the next get takes the catalogue's table again.
void regulatory_store_reset();

// Where the calibration data come from: the device-tree getters, or a test's.
struct CalibrationSource {
  int (*velmar)(uint8_t **data, uint16_t *length);
  int (*tx)(uint8_t **data, uint16_t *length);
  int (*tx_ext)(uint8_t **data, uint16_t *length);
  int (*rx)(uint8_t **data, uint16_t *length);
};
extern const CalibrationSource kDeviceTreeCalibration;

int bcm_load_calibration_for(const char *chip, const CalibrationSource &source);
void bcm_load_regulatory_for(const char *chip);
