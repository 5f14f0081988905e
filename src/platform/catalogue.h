// The built-in firmware catalogue.
#pragma once

#include <cstdint>

const char *default_firmware_name();
int32_t firmware_image_read(uint32_t max, uint8_t *destination);
