// SPDX-License-Identifier: Apache-2.0
#include "platform/devicetree.h"

#include <cstdlib>
#include <cstring>

#include "base/command_values.h"
#include "base/log.h"
#include "base/numbers.h"
#include "platform/registry.h"

namespace {

constexpr const char *kBluetoothNode = "bluetooth";
// Slower lines than this are not a real configuration.
constexpr uint32_t kMinimumSpeed = 115200;
// Callers hold a blob length in 16 bits.
constexpr size_t kMaxBlobLength = 0xFFFF;

}  // namespace

uint32_t bt_transport_speed() {
  if (const char *forced = getenv("BT_BAUDRATE")) return static_cast<uint32_t>(strtoul(forced, nullptr, 0));

  RegistryEntry *node = registry_find_service(kBluetoothNode);
  if (!node) return 0;
  uint32_t speed = 0;
  if (RegistryValue *value = registry_search_property(node, "transport-speed", true)) {
    // A value shorter than a number is treated as absent rather than read past.
    if (value->kind == RegistryValueKind::Data && value->data.size() >= sizeof speed) {
      memcpy(&speed, value->data.data(), sizeof speed);
      tlog_debug("DeviceTree speed = %d", static_cast<int>(speed));
    }
    registry_release(value);
  }
  registry_release(node);
  return speed >= kMinimumSpeed ? speed : 0;
}

int bt_local_address(uint8_t address[6]) {
  RegistryEntry *node = registry_find_service(kBluetoothNode);
  if (!node) return kDeviceTreeNotFound;
  RegistryValue *value = registry_search_property(node, "local-mac-address", true);
  registry_release(node);
  if (!value) return kDeviceTreeNotFound;
  // Fewer than six stored bytes is no address at all.
  int status = kDeviceTreeNotFound;
  if (value->kind == RegistryValueKind::Data && value->data.size() >= 6) {
    memcpy(address, value->data.data(), 6);
    status = kDeviceTreeFound;
  }
  registry_release(value);
  return status;
}

int bt_calibration_blob(const char *property, uint8_t **data, uint16_t *length) {
  RegistryEntry *node = registry_find_service(kBluetoothNode);
  if (!node) return kDeviceTreeNotFound;
  RegistryValue *value = registry_search_property(node, property, true);
  registry_release(node);
  if (!value) return kDeviceTreeNotFound;

  int status = kDeviceTreeFound;
  if (value->kind == RegistryValueKind::Data) {
    size_t size = value->data.size();
    if (size > kMaxBlobLength) {
      tlog_error("Property %s is %zu bytes, more than %zu", property, size, kMaxBlobLength);
      status = kDeviceTreeNotFound;
    } else if (size > 0) {
      auto *copy = static_cast<uint8_t *>(malloc(size));
      if (copy) {
        memcpy(copy, value->data.data(), size);
        *data = copy;
        *length = static_cast<uint16_t>(size);
      } else {
        tlog_error("No memory for a copy of %s (%zu bytes)", property, size);
        status = kDeviceTreeNotFound;
      }
    } else {
      *length = 0;
    }
  }
  registry_release(value);
  return status;
}

int bt_tx_calibration(uint8_t **data, uint16_t *length) {
  return bt_calibration_blob("bluetooth-tx-calibration", data, length);
}

int bt_tx_calibration_ext(uint8_t **data, uint16_t *length) {
  return bt_calibration_blob("bluetooth-tx-calibration-ext", data, length);
}

int bt_rx_calibration(uint8_t **data, uint16_t *length) {
  return bt_calibration_blob("bluetooth-rx-calibration", data, length);
}

int bt_velmar_calibration(uint8_t **data, uint16_t *length) {
  return bt_calibration_blob("bluetooth-velmar-calibration", data, length);
}

int bt_choose_vendor_speed(const char *text, uint32_t *rate) {
  if (text) {
    text = expand_env_value(text, "Overriding baud rate from environment variable: %s = %s\n");
    if (!text) return -1;
    *rate = static_cast<uint32_t>(parse_auto_ulong(text));
    return 0;
  }
  *rate = bt_transport_speed();
  if (*rate == 0) *rate = kVendorDefaultBaud;
  return 0;
}
