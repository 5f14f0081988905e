// SPDX-License-Identifier: Apache-2.0
// The platform keys: product hash, controller chip and WLAN module vendor.
// Each is cached for the life of the process once known.
#pragma once

#include <cstdint>

// Four-character vendor codes, first character in the most significant byte.
constexpr int32_t vendor_code(const char (&text)[5]) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[3])));
}

inline constexpr int32_t kVendorMurata = vendor_code("mura");
inline constexpr int32_t kVendorUsi = vendor_code(" usi");
inline constexpr int32_t kVendorMitsumi = vendor_code("mits");
inline constexpr int32_t kVendorSemco = vendor_code("smco");
inline constexpr int32_t kVendorTdk = vendor_code(" tdk");
inline constexpr int32_t kVendorTaiyo = vendor_code("  ty");
inline constexpr int32_t kVendorKolva = vendor_code("kolv");
// A vendor text was found but not recognised.
inline constexpr int32_t kVendorUnrecognised = 0;
// No vendor known yet.
inline constexpr int32_t kVendorUnknown = -1;

// 40 lowercase hex digits of the device's product hash, or null.
const char *platform_product_hash();
// Identification: asks the open device which chip it is (Read Local Version
// and, for two Broadcom subversions, Read Local Name) unless a name is cached,
// then caches the name and logs "Chip is %s". A failed read caches nothing
// (with no device open it prints the version read's message), so the next
// identification asks again. The name, or null. Each command or sequence
// calls it where it first needs the chip; nothing else asks the controller.
const char *platform_identify_chip();
// Identification before a catalogue lookup, in the lookup's order: the
// product hash (logged when found) and, only when there is one, the chip.
// The chip name, or null.
const char *platform_identify();
// The chip name identification cached, or null; never asks.
const char *platform_chip_name();
// Vendor code from the WLAN driver's vendor-id: a code, 0 or -1.
int32_t wlan_module_vendor(bool from_parent);
// Module manufacturer code: a code, 0 or -1.
int32_t platform_manufacturer();
// Catalogue vendor name of a code: "MUR", "USI", ..., "ALL" for the rest.
const char *vendor_catalogue_name(int32_t code);

// Forgets every cached key, so a test can identify another board.
void identify_clear_caches();
