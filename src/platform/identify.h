// Platform identification: product hash, chip, module vendor.
#pragma once

#include <cstdint>

const char *platform_product_hash();
const char *platform_chip_name();
int32_t wlan_module_vendor(bool from_parent);
int32_t platform_manufacturer();
const char *vendor_catalogue_name(int32_t code);
