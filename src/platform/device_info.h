// Answers of the device-information service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool device_info_product_hash(std::vector<uint8_t> *out);
bool device_info_internal_build();
bool device_info_device_identifier(std::string *out);
