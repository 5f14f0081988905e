// Interim: the platform keys until identification lands on this branch.
#include "platform/identify.h"

const char *platform_product_hash() { return nullptr; }
const char *platform_chip_name() { return nullptr; }
int32_t wlan_module_vendor(bool) { return -1; }
int32_t platform_manufacturer() { return -1; }
const char *vendor_catalogue_name(int32_t) { return "ALL"; }
void identify_clear_caches() {}
