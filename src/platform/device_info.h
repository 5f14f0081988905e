// SPDX-License-Identifier: Apache-2.0
// The device-information service: answers about the device itself, from the
// "device-info" object of the registry files. Unanswered questions give
// false (and leave the output alone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The product hash as byte data, whatever its length: the registry files'
// answer, else the SHA-1 of the live device tree's first root compatible.
bool device_info_product_hash(std::vector<uint8_t> *out);
// The same without the log line of where it came from.
bool device_info_product_hash_quietly(std::vector<uint8_t> *out);
// True on internal builds of the system.
bool device_info_internal_build();
// The per-device identifier text.
bool device_info_device_identifier(std::string *out);
