// SPDX-License-Identifier: Apache-2.0
// The "bluetooth" node getters: speed, address and calibration blobs, with their statuses and log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/devicetree.h"
#include "support/driver_server.h"

using testsupport::ScopedRoot;

namespace {

std::string bluetooth_node(const std::string &properties) {
  return R"({"entries": [{"name": "board", "children": [{"name": "bluetooth", "properties": {)" + properties +
         "}}]}]}";
}

struct BaudrateEnv {
  explicit BaudrateEnv(const char *value) { setenv("BT_BAUDRATE", value, 1); }
  ~BaudrateEnv() { unsetenv("BT_BAUDRATE"); }
};

}  // namespace

// The speed is the node's 32-bit host-order value when at least 115200, logged at debug level.
TEST(DeviceTree, TransportSpeedFromTheNode) {
  // Four stored bytes read in host byte order (3000000 on a little-endian host).
  const uint8_t stored[4] = {0xc0, 0xc6, 0x2d, 0x00};
  uint32_t host;
  memcpy(&host, stored, 4);
  struct Case {
    const char *property;
    int64_t logged;  // -1: no log line
    uint32_t expected;
  };
  const Case cases[] = {
      {R"("transport-speed": {"u32": 3000000})", 3000000, 3000000},
      {R"("transport-speed": {"u32": 115200})", 115200, 115200},
      {R"("transport-speed": {"u32": 115199})", 115199, 0},
      {R"("transport-speed": {"u32": 0})", 0, 0},
      {R"("transport-speed": {"hex": "c0c62d00ffff"})", host, host >= 115200 ? host : 0},
      // A value shorter than a number, or text, is no speed at all.
      {R"("transport-speed": {"hex": "c0c62d"})", -1, 0},
      {R"("transport-speed": "3000000")", -1, 0},
      {R"("other": "x")", -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    ScopedRoot root;
    root.write_registry("board.json", bluetooth_node(c.property));
    log_capture_begin();
    EXPECT_EQ(bt_transport_speed(), c.expected);
    std::string log = log_capture_end();
    EXPECT_EQ(log, c.logged < 0 ? "" : "debug Tarnwick: DeviceTree speed = " + std::to_string(c.logged) + "\n");
  }
}

// BT_BAUDRATE wins over the node and is taken as typed, in any base, without a range check.
TEST(DeviceTree, TransportSpeedFromTheEnvironment) {
  struct Case {
    const char *value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"9600", 9600}, {"0x2DC6C0", 3000000}, {"010", 8}, {"0", 0}, {"fast", 0}, {"921600", 921600},
  };
  ScopedRoot root;
  root.write_registry("board.json", bluetooth_node(R"("transport-speed": {"u32": 3000000})"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    BaudrateEnv env(c.value);
    log_capture_begin();
    EXPECT_EQ(bt_transport_speed(), c.expected);
    EXPECT_EQ(log_capture_end(), "");  // the node is not even asked
  }
}

// Without a "bluetooth" node every getter answers not found and says nothing.
TEST(DeviceTree, NoNodeAnswersNotFound) {
  ScopedRoot root;
  root.write_registry("board.json", R"({"entries": [{"name": "bluetooth-ish",
      "properties": {"transport-speed": {"u32": 3000000}, "local-mac-address": {"hex": "001122334455"}}}]})");
  log_capture_begin();
  EXPECT_EQ(bt_transport_speed(), 0u);
  uint8_t address[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(bt_local_address(address), kDeviceTreeNotFound);
  EXPECT_EQ(std::vector<uint8_t>(address, address + 6), std::vector<uint8_t>(6, 9));
  uint8_t *data = nullptr;
  uint16_t length = 77;
  EXPECT_EQ(bt_tx_calibration(&data, &length), kDeviceTreeNotFound);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(log_capture_end(), "");
}

// The address is the first six stored bytes, in stored order; anything else leaves the buffer alone.
TEST(DeviceTree, LocalAddress) {
  struct Case {
    const char *property;
    int status;
    std::vector<uint8_t> address;
  };
  const std::vector<uint8_t> untouched(6, 0xEE);
  const Case cases[] = {
      {R"("local-mac-address": {"hex": "00:11:22:33:44:55"})", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {R"("local-mac-address": {"hex": "0011223344556677"})", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {R"("local-mac-address": {"hex": "0011223344"})", kDeviceTreeNotFound, untouched},
      {R"("local-mac-address": "00:11:22:33:44:55")", kDeviceTreeNotFound, untouched},
      {R"("other": "x")", kDeviceTreeNotFound, untouched},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    ScopedRoot root;
    root.write_registry("board.json", bluetooth_node(c.property));
    std::vector<uint8_t> address = untouched;
    EXPECT_EQ(bt_local_address(address.data()), c.status);
    EXPECT_EQ(address, c.address);
  }
}

// Each calibration getter copies its own property; empty data is found with length 0 and no buffer.
TEST(DeviceTree, CalibrationBlobs) {
  ScopedRoot root;
  root.dir().write("etc/tarnwick/registry/velmar.bin", std::string("\x10\x20\x30", 3));
  root.write_registry("board.json", bluetooth_node(R"(
      "bluetooth-tx-calibration": {"hex": "0102"},
      "bluetooth-tx-calibration-ext": {"hex": ""},
      "bluetooth-rx-calibration": "text, not data",
      "bluetooth-velmar-calibration": {"file": "velmar.bin"})"));

  using Getter = int (*)(uint8_t **, uint16_t *);
  struct Case {
    const char *label;
    Getter getter;
    bool has_buffer;
    uint16_t length;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"tx", bt_tx_calibration, true, 2, {0x01, 0x02}},
      {"tx-ext (empty)", bt_tx_calibration_ext, false, 0, {}},
      {"rx (text)", bt_rx_calibration, false, 55, {}},  // both outputs left as they were
      {"velmar (file)", bt_velmar_calibration, true, 3, {0x10, 0x20, 0x30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t *data = nullptr;
    uint16_t length = 55;
    EXPECT_EQ(c.getter(&data, &length), kDeviceTreeFound);
    EXPECT_EQ(length, c.length);
    ASSERT_EQ(data != nullptr, c.has_buffer);
    if (data) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + length), c.bytes);
    }
    free(data);
  }
  uint8_t *data = nullptr;
  uint16_t length = 0;
  EXPECT_EQ(bt_calibration_blob("bluetooth-other-calibration", &data, &length), kDeviceTreeNotFound);
}

// A blob longer than a 16-bit length can say is refused rather than cut.
TEST(DeviceTree, OversizedBlobIsRefused) {
  ScopedRoot root;
  root.dir().write("etc/tarnwick/registry/big.bin", std::string(70000, '\x5a'));
  root.write_registry("board.json", bluetooth_node(R"("bluetooth-rx-calibration": {"file": "big.bin"})"));
  uint8_t *data = nullptr;
  uint16_t length = 0;
  log_capture_begin();
  EXPECT_EQ(bt_rx_calibration(&data, &length), kDeviceTreeNotFound);
  EXPECT_EQ(data, nullptr);
  EXPECT_NE(log_capture_end().find("bluetooth-rx-calibration is 70000 bytes"), std::string::npos);
}

// Nothing is cached: a changed registry is seen by the next call.
TEST(DeviceTree, EveryCallReadsTheRegistryAgain) {
  ScopedRoot root;
  root.write_registry("board.json", bluetooth_node(R"("transport-speed": {"u32": 921600})"));
  EXPECT_EQ(bt_transport_speed(), 921600u);
  root.write_registry("board.json", bluetooth_node(R"("transport-speed": {"u32": 1500000})"));
  EXPECT_EQ(bt_transport_speed(), 1500000u);
}
