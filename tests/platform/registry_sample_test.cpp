// SPDX-License-Identifier: Apache-2.0
// The sample board in the repository reads cleanly and answers what its documentation promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/device_info.h"
#include "platform/devicetree.h"
#include "platform/registry.h"
#include "support/process.h"
#include "support/fixtures.h"

namespace {

class SampleBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARNWICK_ROOT", TARNWICK_SOURCE_DIR "/data/sample-board", 1);
    unsetenv("BT_BAUDRATE");
  }
  void TearDown() override { unsetenv("TARNWICK_ROOT"); }
};

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace

// Every answer of the board, with no complaint in the log.
TEST_F(SampleBoard, GettersAndDeviceInformation) {
  log_capture_begin();
  EXPECT_EQ(bt_transport_speed(), 3000000u);
  uint8_t address[6];
  ASSERT_EQ(bt_local_address(address), kDeviceTreeFound);
  EXPECT_EQ(hex(std::vector<uint8_t>(address, address + 6)), "0246574b0001");

  using Getter = int (*)(uint8_t **, uint16_t *);
  const std::pair<Getter, uint16_t> blobs[] = {
      {bt_tx_calibration, 320}, {bt_rx_calibration, 206}, {bt_velmar_calibration, 461}};
  for (const auto &[getter, expected] : blobs) {
    uint8_t *data = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(getter(&data, &length), kDeviceTreeFound);
    EXPECT_EQ(length, expected);
    free(data);
  }
  uint8_t *data = nullptr;
  uint16_t length = 0;
  EXPECT_EQ(bt_tx_calibration_ext(&data, &length), kDeviceTreeNotFound);

  EXPECT_FALSE(device_info_internal_build());
  std::string identifier;
  EXPECT_TRUE(device_info_device_identifier(&identifier));
  EXPECT_EQ(identifier, "FWK0001");
  EXPECT_EQ(log_capture_end(), "debug Tarnwick: DeviceTree speed = 3000000\n");
}

// The product hash is the SHA-1 of the code name, as sha1sum computes it.
TEST_F(SampleBoard, ProductHashIsTheCodeNameDigest) {
  auto r = testsupport::run_program("/usr/bin/sha1sum", {}, {.input = "fenwick"});
  REQUIRE_INPUT(r.status != 127, "sha1sum missing (Debian package coreutils)");
  std::vector<uint8_t> hash;
  ASSERT_TRUE(device_info_product_hash(&hash));
  EXPECT_EQ(hash.size(), 20u);
  EXPECT_EQ(hex(hash), r.out.substr(0, 40));
}

// The WLAN driver entry carries the module vendor on itself and on its parent.
TEST_F(SampleBoard, WlanDriverVendor) {
  RegistryEntry *core = registry_find_service("KolvaBCMWLANCore");
  ASSERT_NE(core, nullptr);
  RegistryValue *vendor = registry_search_property(core, "vendor-id", false);
  ASSERT_NE(vendor, nullptr);
  char text[32];
  EXPECT_TRUE(registry_value_ascii(vendor, text, sizeof text));
  EXPECT_STREQ(text, "Murata");
  registry_release(vendor);
  RegistryEntry *parent = registry_parent(core);
  ASSERT_NE(parent, nullptr);
  vendor = registry_search_property(parent, "vendor-id", true);
  ASSERT_NE(vendor, nullptr);
  EXPECT_EQ(vendor->text, "Murata");
  registry_release(vendor);
  registry_release(parent);
  registry_release(core);
  EXPECT_EQ(registry_find_service("KolvaBTMgmt"), nullptr);  // a UART board
}
