// SPDX-License-Identifier: Apache-2.0
#include "platform/devicetree.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/command_values.h"
#include "base/log.h"
#include "base/numbers.h"
#include "platform/live_tree.h"
#include "platform/registry.h"

namespace {

constexpr const char *kBluetoothNode = "bluetooth";
// Slower lines than this are not a real configuration.
constexpr uint32_t kMinimumSpeed = 115200;
// Callers hold a blob length in 16 bits.
constexpr size_t kMaxBlobLength = 0xFFFF;
constexpr size_t kAddressLength = 6;
constexpr size_t kPcmParamsLength = 5;

// The "bluetooth" node: from the registry files when one describes it,
// otherwise from the kernel's live tree.
struct BluetoothNode {
  RegistryEntry *entry = nullptr;
  std::string live;
  ~BluetoothNode() { registry_release(entry); }
};

bool find_bluetooth(BluetoothNode *node) {
  node->entry = registry_find_service(kBluetoothNode);
  return node->entry || live_tree_find_node(kBluetoothNode, &node->live);
}

// A property found, with where it came from for the log.
struct NodeValue {
  RegistryValue value{RegistryValueKind::Data, {}, {}};
  std::string origin;
  bool from_tree = false;  // the live tree: integers are big-endian cells
  std::string name;        // the tree's property that gave it
  std::string node;        // the tree's node it is on
};

// The property by the program's own name; in the live tree, the kernel
// binding's name (when given) stands in where the own one is absent.
bool node_value(const BluetoothNode &node, const char *own, const char *binding, NodeValue *out) {
  if (node.entry) {
    RegistryValue *value = registry_search_property(node.entry, own, true);
    if (!value) return false;
    out->value = *value;
    out->origin = std::string(own) + " of the registry files";
    registry_release(value);
    return true;
  }
  std::string where;
  for (const char *name : {own, binding}) {
    if (!name || !live_tree_search(node.live, name, true, &out->value.data, &where)) continue;
    out->origin = std::string(name) + " of the device tree's " + live_tree_node_name(where);
    out->from_tree = true;
    out->name = name;
    out->node = where;
    return true;
  }
  return false;
}

// Values of the registry files log as they always have; those of the live
// tree say which property of which node gave them.
void say_origin(const char *what, const NodeValue &value) {
  if (value.from_tree) tlog_info("Bluetooth %s from %s", what, value.origin.c_str());
}

// A tree property of the wrong size: said once per lookup, with what is used.
void say_size(const NodeValue &value, size_t wanted, const char *unit, const std::string &instead) {
  live_tree_say_unusable(value.node, value.name.c_str(),
                         "is " + std::to_string(value.value.data.size()) + " bytes, not " + std::to_string(wanted) + unit,
                         instead);
}

bool all_zero(const std::vector<uint8_t> &bytes, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

uint32_t bt_transport_speed() {
  if (const char *forced = getenv("BT_BAUDRATE")) return static_cast<uint32_t>(strtoul(forced, nullptr, 0));

  BluetoothNode node;
  if (!find_bluetooth(&node)) return 0;
  uint32_t speed = 0;
  NodeValue found;
  const std::string fallback = "speed " + std::to_string(kVendorDefaultBaud) + " is used instead";
  // A value shorter than a number is treated as absent rather than read past.
  if (node_value(node, "transport-speed", "max-speed", &found) && found.value.kind == RegistryValueKind::Data) {
    if (found.value.data.size() < sizeof speed) {
      if (found.from_tree) say_size(found, sizeof speed, " (one 32-bit cell)", fallback);
      return 0;
    }
    if (found.from_tree) live_tree_cell(found.value.data, 0, &speed);
    else memcpy(&speed, found.value.data.data(), sizeof speed);
    tlog_debug("DeviceTree speed = %d", static_cast<int>(speed));
    if (found.from_tree && speed < kMinimumSpeed)
      live_tree_say_unusable(found.node, found.name.c_str(),
                             std::to_string(speed) + " is below " + std::to_string(kMinimumSpeed) +
                                 ", the slowest speed taken from a board",
                             fallback);
    else
      say_origin("speed", found);
  }
  return speed >= kMinimumSpeed ? speed : 0;
}

int bt_local_address(uint8_t address[6]) {
  BluetoothNode node;
  if (!find_bluetooth(&node)) return kDeviceTreeNotFound;
  NodeValue found;
  // Fewer than six stored bytes is no address at all.
  if (node_value(node, "local-mac-address", nullptr, &found)) {
    if (found.value.kind != RegistryValueKind::Data || found.value.data.size() < kAddressLength)
      return kDeviceTreeNotFound;
    memcpy(address, found.value.data.data(), kAddressLength);
    say_origin("address", found);
    return kDeviceTreeFound;
  }
  // The binding's local-bd-address is stored least significant byte first,
  // the reverse of local-mac-address; all zeros is an address not filled in.
  if (!node.entry && node_value(node, "local-bd-address", nullptr, &found)) {
    const std::vector<uint8_t> &bytes = found.value.data;
    if (bytes.size() < kAddressLength) {
      say_size(found, kAddressLength, "", "no address is taken from the device tree");
      return kDeviceTreeNotFound;
    }
    if (all_zero(bytes, kAddressLength)) return kDeviceTreeNotFound;
    for (size_t i = 0; i < kAddressLength; i++) address[i] = bytes[kAddressLength - 1 - i];
    say_origin("address", found);
    return kDeviceTreeFound;
  }
  return kDeviceTreeNotFound;
}

int bt_calibration_blob(const char *property, uint8_t **data, uint16_t *length) {
  BluetoothNode node;
  if (!find_bluetooth(&node)) return kDeviceTreeNotFound;
  NodeValue found;
  if (!node_value(node, property, nullptr, &found)) return kDeviceTreeNotFound;

  const RegistryValue &value = found.value;
  if (value.kind != RegistryValueKind::Data) return kDeviceTreeFound;
  size_t size = value.data.size();
  if (size > kMaxBlobLength) {
    tlog_error("Property %s is %zu bytes, more than %zu", property, size, kMaxBlobLength);
    return kDeviceTreeNotFound;
  }
  if (size == 0) {
    *length = 0;
    return kDeviceTreeFound;
  }
  auto *copy = static_cast<uint8_t *>(malloc(size));
  if (!copy) {
    tlog_error("No memory for a copy of %s (%zu bytes)", property, size);
    return kDeviceTreeNotFound;
  }
  memcpy(copy, value.data.data(), size);
  *data = copy;
  *length = static_cast<uint16_t>(size);
  say_origin(property, found);
  return kDeviceTreeFound;
}

bool bt_requires_autobaud_mode() {
  BluetoothNode node;
  NodeValue found;
  if (!find_bluetooth(&node) || !node_value(node, "brcm,requires-autobaud-mode", nullptr, &found)) return false;
  say_origin("autobaud mode", found);
  return true;
}

int bt_pcm_int_params(uint8_t params[5]) {
  BluetoothNode node;
  NodeValue found;
  if (!find_bluetooth(&node) || !node_value(node, "brcm,bt-pcm-int-params", nullptr, &found))
    return kDeviceTreeNotFound;
  if (found.value.kind != RegistryValueKind::Data || found.value.data.size() != kPcmParamsLength) {
    if (found.from_tree) say_size(found, kPcmParamsLength, "", "the built-in PCM parameters are used");
    return kDeviceTreeNotFound;
  }
  memcpy(params, found.value.data.data(), kPcmParamsLength);
  say_origin("PCM parameters", found);
  return kDeviceTreeFound;
}

bool bt_tree_node(std::string *node) {
  if (RegistryEntry *entry = registry_find_service(kBluetoothNode)) {
    registry_release(entry);
    return false;
  }
  return live_tree_find_node(kBluetoothNode, node);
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
