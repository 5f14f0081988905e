// Placeholders for pieces built on other branches; removed when they are merged.
#include <string>
#include <vector>

#include "bcm/hcd.h"
#include "platform/catalogue.h"
#include "platform/device_info.h"
#include "platform/identify.h"

// Answers the platform, catalogue and device-info queries with constants, mostly null, -1 or
// false, without reading any device or file; the firmware name is the one piece of storage.
const char *platform_product_hash() { return nullptr; }
const char *platform_chip_name() { return nullptr; }
int32_t wlan_module_vendor(bool) { return -1; }
int32_t platform_manufacturer() { return -1; }
const char *vendor_catalogue_name(int32_t) { return "ALL"; }
int catalogue_find(const char *, const char *, const char *) { return -1; }
const FirmwareEntry *catalogue_row(int) { return nullptr; }
// False leaves the vector untouched, so its contents mean nothing then.
bool device_info_product_hash(std::vector<uint8_t> *) { return false; }
bool device_info_internal_build() { return false; }
bool device_info_device_identifier(std::string *) { return false; }
// Static storage starts zeroed and the setter drops its argument, so readers get an empty string,
// not null.
static char firmware_name[1024];
void set_firmware_name(const char *) {}
const char *get_firmware_name() { return firmware_name; }
