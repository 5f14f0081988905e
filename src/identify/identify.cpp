// SPDX-License-Identifier: Apache-2.0
#include "identify/identify.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "base/log.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "hci/ulx.h"
#include "platform/device_info.h"
#include "platform/mgmt.h"
#include "platform/registry.h"
#include "tarnwick_settings.h"

namespace {

constexpr size_t kProductHashBytes = 20;
constexpr const char *kWlanService = "KolvaBCMWLANCore";
constexpr const char *kVendorIdProperty = "vendor-id";
constexpr size_t kVendorTextSize = 32;
// read_local_name wants room for 248 name bytes and a terminator.
constexpr size_t kLocalNameBuffer = 249;

// The caches; each fills once and stays for the process.
char product_hash[2 * kProductHashBytes + 1];
const char *chip_name = nullptr;
int32_t module_vendor = kVendorUnknown;
int32_t manufacturer_code = kVendorUnknown;

// ---- Chip names ---------------------------------------------------------

const char *chip_by_local_name(std::span<const BcmNameRule> rules) {
  char name[kLocalNameBuffer] = {};
  uint8_t length = 0;
  read_local_name(name, &length, false);
  for (const BcmNameRule &rule : rules)
    if (strstr(name, rule.contains)) return rule.chip;
  return kBcmUnknownChip;
}

const char *broadcom_chip(uint16_t subversion) {
  for (const BcmChipRow &row : kBcmChips) {
    if (row.subversion != subversion) continue;
    return row.chip ? row.chip : chip_by_local_name(row.rules);
  }
  return kBcmUnknownChip;
}

const char *csr_chip(uint16_t subversion) { return subversion == 0x12E9 ? "BC6" : "CSR"; }

// Only a query that answered FPGA names the FPGA; any other answer, a failed
// query's included, is the BGA, and is cached like every other name.
const char *ulx_chip(uint16_t) {
  if (kolvabt_mgmt_present()) return kUlxChipPellion;
  return ulx_query_version() != kUlxFpga ? kUlxChipBga : kUlxChipFpga;
}

struct ManufacturerRow {
  uint16_t company;
  const char *(*chip)(uint16_t subversion);
};

// Chip families by company identifier; any other company is "ALL".
constexpr ManufacturerRow kManufacturers[] = {
    {10, csr_chip},
    {kUlxCompanyId, ulx_chip},
    {settings::kKolvaCompanyId, ulx_chip},
    {kBcmCompanyId, broadcom_chip},
};

// ---- Vendors --------------------------------------------------------------

struct VendorText {
  const char *text;
  int32_t code;
};

// vendor-id texts of the WLAN driver, compared exactly.
constexpr VendorText kVendorTexts[] = {
    {"Murata", kVendorMurata}, {"V=m", kVendorMurata}, {"USI", kVendorUsi},
    {"V=u", kVendorUsi},       {"Mitsumi", kVendorMitsumi}, {"V=i", kVendorMitsumi},
    {"Semco", kVendorSemco},   {"V=s", kVendorSemco},   {"TDK", kVendorTdk},
    {"V=t", kVendorTdk},       {"Taiyo", kVendorTaiyo}, {"V=y", kVendorTaiyo},
};

struct CatalogueVendor {
  int32_t code;
  const char *name;
};

constexpr CatalogueVendor kCatalogueVendors[] = {
    {kVendorTdk, "TDK"},  {kVendorTaiyo, "TY"},   {kVendorUsi, "USI"},   {kVendorKolva, "KOLVA"},
    {kVendorMitsumi, "MIT"}, {kVendorMurata, "MUR"}, {kVendorSemco, "SMC"},
};

int32_t vendor_of_text(const char *text) {
  for (const VendorText &row : kVendorTexts)
    if (strcmp(row.text, text) == 0) return row.code;
  return kVendorUnrecognised;
}

// The vendor code a vendor-id value gives; -1 when it gives none.
int32_t vendor_of_value(const RegistryValue *value) {
  if (value->kind != RegistryValueKind::Text || value->text.empty()) return kVendorUnknown;
  char text[kVendorTextSize];
  // A text that is not ASCII or does not fit is a vendor, just not one we know.
  if (!registry_value_ascii(value, text, sizeof text)) return kVendorUnrecognised;
  return vendor_of_text(text);
}

}  // namespace

namespace {

// Asks for the product hash unless it is cached. A hash found is always
// logged; a missing one only when report_missing, so that one lookup of the
// platform keys says "Platform is (null)" once, not once per key that needs it.
const char *compute_product_hash(bool report_missing) {
  if (product_hash[0]) return product_hash;
  std::vector<uint8_t> answer;
  if (device_info_product_hash(&answer) && answer.size() == kProductHashBytes) {
    for (size_t i = 0; i < kProductHashBytes; i++)
      snprintf(product_hash + 2 * i, 3, "%02x", answer[i]);
  }
  const char *result = product_hash[0] ? product_hash : nullptr;
  if (result || report_missing) tlog_info("Platform is %s", result ? result : "(null)");
  return result;
}

}  // namespace

const char *platform_product_hash() { return compute_product_hash(true); }

const char *platform_chip_name() { return chip_name; }

const char *platform_identify_chip() {
  if (chip_name) return chip_name;
  uint16_t manufacturer = 0, subversion = 0;
  if (read_local_version(&manufacturer, nullptr, nullptr, nullptr, &subversion, false) != 0)
    return nullptr;
  const char *name = "ALL";
  for (const ManufacturerRow &row : kManufacturers) {
    if (row.company != manufacturer) continue;
    name = row.chip(subversion);
    break;
  }
  chip_name = name;
  tlog_info("Chip is %s", chip_name);
  return chip_name;
}

const char *platform_identify() {
  // Quiet about a missing hash: the lookup that follows says it.
  if (!compute_product_hash(false)) return chip_name;
  return platform_identify_chip();
}

int32_t wlan_module_vendor(bool from_parent) {
  if (module_vendor != kVendorUnknown) return module_vendor;
  RegistryMatch *match = registry_name_match(kWlanService);
  if (!match) {
    tlog_error("Failed to create a service name matching dict.");
    return module_vendor;
  }
  RegistryEntry *service = registry_find_match(match);
  registry_release(match);
  if (!service) {
    tlog_debug("No WLAN driver found !");
    return kVendorUnknown;
  }

  RegistryValue *value = nullptr;
  if (!from_parent) {
    value = registry_search_property(service, kVendorIdProperty, false);
  } else {
    RegistryEntry *parent = registry_parent(service);
    if (!parent) {
      tlog_error("No parent for the WLAN core.");
      registry_release(service);
      return kVendorUnknown;
    }
    value = registry_search_property(parent, kVendorIdProperty, true);
    registry_release(parent);
  }

  if (!value) {
    tlog_debug("No vendor id in service %s", kWlanService);
  } else {
    module_vendor = vendor_of_value(value);
    registry_release(value);
  }
  registry_release(service);
  return module_vendor;
}

int32_t platform_manufacturer() {
  if (manufacturer_code != kVendorUnknown && manufacturer_code != kVendorUnrecognised)
    return manufacturer_code;
  const char *hash = compute_product_hash(false);
  int32_t code;
  if (hash && strcmp(hash, settings::kKolvaModuleProductHash) == 0) {
    code = kVendorKolva;
  } else {
    code = wlan_module_vendor(false);
    if (code == kVendorUnrecognised || code == kVendorUnknown) code = wlan_module_vendor(true);
  }
  manufacturer_code = code;
  tlog_info("Manufacturer is %d", code);
  return code;
}

const char *vendor_catalogue_name(int32_t code) {
  for (const CatalogueVendor &row : kCatalogueVendors)
    if (row.code == code) return row.name;
  return "ALL";
}

void identify_clear_caches() {
  product_hash[0] = '\0';
  chip_name = nullptr;
  module_vendor = kVendorUnknown;
  manufacturer_code = kVendorUnknown;
}
