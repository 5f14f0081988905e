// Temporary stand-ins for functions other modules provide; removed as each lands.
#include "platform/catalogue.h"
#include "platform/identify.h"

const char *platform_product_hash() { return nullptr; }
const char *platform_chip_name() { return nullptr; }
int32_t platform_manufacturer() { return -1; }
const char *default_firmware_name() { return nullptr; }
int32_t firmware_image_read(uint32_t, uint8_t *) { return -1; }
