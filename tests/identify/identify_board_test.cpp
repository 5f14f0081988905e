// SPDX-License-Identifier: Apache-2.0
// The sample board with the simulator as its controller: its keys find its built-in catalogue row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "identify/catalogue.h"
#include "identify/catalogue_builtin.h"
#include "identify/identify.h"
#include "support/process.h"
#include "support/sim_fixture.h"

namespace {

const char kFenwickHash[] = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";  // printf fenwick | sha1sum

class SampleBoardTest : public testsupport::SimUartTest {
 protected:
  void SetUp() override {
    std::string sample = std::string(TARNWICK_SOURCE_DIR) + "/data/sample-board";
    if (testsupport::file_exists(sample + "/etc/tarnwick/registry")) {
      setenv("TARNWICK_ROOT", sample.c_str(), 1);
    } else {
      // The board's registry as the sample board describes it.
      own.write("etc/tarnwick/registry/10-board.json",
                std::string(R"({"device-info": {"product-hash": ")") + kFenwickHash + R"("},)"
                R"( "entries": [{"name": "pcie", "children": [{"name": "KolvaBCMWLANCore",)"
                R"( "properties": {"vendor-id": "Murata"}}]}]})");
      setenv("TARNWICK_ROOT", own.path().c_str(), 1);
    }
    sim.modify([](SimState &s) {
      s.manufacturer = 15;
      s.lmp_subversion = 0x6607;
    });
    identify_clear_caches();
    SimUartTest::SetUp();
  }
  void TearDown() override {
    SimUartTest::TearDown();
    identify_clear_caches();
    unsetenv("TARNWICK_ROOT");
    catalogue_clear();
    catalogue_register_builtin();
  }
  testsupport::TempDir own;
};

// fenwick, BCM4350C5 from the controller, MUR from the WLAN entry: its row, name and image.
TEST_F(SampleBoardTest, KeysFindTheBoardRow) {
  ASSERT_STREQ(platform_product_hash(), kFenwickHash);
  ASSERT_STREQ(platform_identify_chip(), "BCM4350C5");
  ASSERT_STREQ(vendor_catalogue_name(platform_manufacturer()), "MUR");

  int index = catalogue_find(platform_product_hash(), platform_chip_name(), "MUR");
  ASSERT_GE(index, 0);
  const FirmwareEntry *row = catalogue_row(index);
  EXPECT_STREQ(row->product_hash, kFenwickHash);
  EXPECT_STREQ(row->chip, "BCM4350C5");
  EXPECT_STREQ(row->vendor, "MUR");
  EXPECT_EQ(builtin_row(static_cast<size_t>(index))->boot_variant, BootVariant::B);
  EXPECT_STREQ(builtin_row(static_cast<size_t>(index))->board, "fenwick");
  EXPECT_STREQ(default_firmware_name(), row->file_name);
  EXPECT_EQ(std::string(row->file_name).find("BCM4350C5_"), 0u);

  // The image streams from its start: the first record's header.
  uint8_t header[4];
  ASSERT_EQ(firmware_image_read(sizeof header, header), 4);
  EXPECT_EQ(header[0], 0x4C);
  EXPECT_EQ(header[1], 0xFC);
  EXPECT_EQ(row->read_position, 4u);
}

// The platform's lookups only read what identification cached: before it they send nothing and
// find the row by hash and vendor; after it they find the same row with the chip, still silently.
TEST_F(SampleBoardTest, LookupsNeverAskTheController) {
  sim.clear_record();
  const char *before = default_firmware_name();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(platform_chip_name(), nullptr);
  EXPECT_TRUE(sim.commands().empty());

  ASSERT_STREQ(platform_identify_chip(), "BCM4350C5");
  sim.wait_for_packets(1);
  EXPECT_STREQ(default_firmware_name(), before);
  uint8_t header[4];
  EXPECT_EQ(firmware_image_read(sizeof header, header), 4);
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x1001}));
}

}  // namespace
