// SPDX-License-Identifier: Apache-2.0
// Registration and lookup rules of the firmware catalogue, on rows of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "identify/catalogue.h"
#include "identify/catalogue_builtin.h"
#include "identify/identify.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"

namespace {

const char kHashA[] = "1111111111111111111111111111111111111111";
const char kHashB[] = "2222222222222222222222222222222222222222";
const uint8_t kImage[4] = {0x4c, 0xfc, 0x01, 0x00};

int script_status_7(const FirmwareEntry *) { return 7; }

// Each test starts from an empty catalogue and leaves the built-in rows behind.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { catalogue_clear(); }
  void TearDown() override {
    catalogue_clear();
    catalogue_register_builtin();
  }
  static int add(const char *hash, const char *chip, const char *vendor, const char *file) {
    return catalogue_register(hash, chip, vendor, nullptr, nullptr, nullptr, file, sizeof kImage,
                              kImage);
  }
};

// A registration stores every argument in its row, with the read position at the start.
TEST_F(CatalogueTest, RegistrationKeepsEveryField) {
  ASSERT_EQ(catalogue_register(kHashA, "BCM4350C5", "MUR", script_status_7, nullptr,
                               script_status_7, "a.hcd", sizeof kImage, kImage),
            0);
  const FirmwareEntry *row = catalogue_row(0);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->product_hash, kHashA);
  EXPECT_STREQ(row->chip, "BCM4350C5");
  EXPECT_STREQ(row->vendor, "MUR");
  EXPECT_STREQ(row->file_name, "a.hcd");
  EXPECT_EQ(row->image_length, sizeof kImage);
  EXPECT_EQ(row->image_data, kImage);
  EXPECT_EQ(row->boot_script, &script_status_7);
  EXPECT_EQ(row->init_script, nullptr);
  EXPECT_EQ(row->deepsleep_script(row), 7);
  EXPECT_EQ(row->read_position, 0u);
  EXPECT_EQ(catalogue_count(), 1);
  EXPECT_EQ(catalogue_row(1), nullptr);
  EXPECT_EQ(catalogue_row(-1), nullptr);
}

// Lookups without a chip: first match in registration order, "ALL" only on the row's side.
TEST_F(CatalogueTest, LookupWithoutChipFollowsRegistrationOrder) {
  add(kHashA, "BCM4350C5", "MUR", "a-mur");  // 0
  add(kHashA, "BCM4350C5", "ALL", "a-all");  // 1
  add(kHashA, "BCM4345B1", "USI", "a-usi");  // 2
  add(kHashB, "BCM4334B1", "ALL", "b-all");  // 3
  struct Case {
    const char *hash;
    const char *vendor;
    int expected;
  };
  const Case cases[] = {
      {kHashA, "MUR", 0},   // the first of MUR and ALL
      {kHashA, "USI", 1},   // the ALL row comes before the USI row
      {kHashA, "TDK", 1},   // ALL fits any vendor
      {kHashA, "ALL", 1},   // a lookup for ALL finds only ALL rows
      {kHashB, "TY", 3},    // chip of the row does not matter without a chip
      {"3333333333333333333333333333333333333333", "MUR", -1},
      {"1111111111111111111111111111111111111111X", "MUR", -1},
      {kHashA, "mur", 1},   // vendor names compare case-sensitively
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + c.vendor);
    EXPECT_EQ(catalogue_find(c.hash, nullptr, c.vendor), c.expected);
  }
}

// MUR and ALL rows for the same hash and chip: the one registered first wins.
TEST_F(CatalogueTest, FirstRegisteredOfMurAndAllWins) {
  add(kHashA, "BCM4350C5", "ALL", "all-first");
  add(kHashA, "BCM4350C5", "MUR", "mur-second");
  EXPECT_EQ(catalogue_find(kHashA, nullptr, "MUR"), 0);
  EXPECT_EQ(catalogue_find(kHashA, nullptr, "USI"), 0);
}

// A lookup with a chip matches the chip and is remembered for every later lookup.
TEST_F(CatalogueTest, LookupWithChipIsRememberedWhateverComesLater) {
  add(kHashA, "BCM4350C5", "MUR", "a");
  add(kHashA, "BCM4345B1", "MUR", "b");
  add(kHashB, "BCM4334B1", "USI", "c");
  EXPECT_EQ(catalogue_find(kHashA, "BCM4345B1", "USI"), -1);  // a failed lookup is not kept
  EXPECT_EQ(catalogue_find(kHashA, nullptr, "MUR"), 0);       // nor one without a chip
  EXPECT_EQ(catalogue_find(kHashB, nullptr, "USI"), 2);
  EXPECT_EQ(catalogue_find(kHashA, "BCM4345B1", "MUR"), 1);
  EXPECT_EQ(catalogue_find(kHashB, "BCM4334B1", "USI"), 1);
  EXPECT_EQ(catalogue_find(kHashB, nullptr, "TDK"), 1);
  EXPECT_EQ(catalogue_find(nullptr, nullptr, "TDK"), 1);
}

// The 257th registration is refused with 4661 and a log line; the rows stay usable.
TEST_F(CatalogueTest, TableHoldsTwoHundredFiftySixRows) {
  static char hashes[kCatalogueCapacity + 1][41];
  for (int i = 0; i <= kCatalogueCapacity; i++) snprintf(hashes[i], sizeof hashes[i], "%040x", i);
  for (int i = 0; i < kCatalogueCapacity; i++)
    ASSERT_EQ(add(hashes[i], "BCM4350C5", "MUR", "x"), 0) << i;
  log_capture_begin();
  EXPECT_EQ(add(hashes[kCatalogueCapacity], "BCM4350C5", "USI", "x"), kCatalogueAddFailed);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: Out of memory, can't add "
            "0000000000000000000000000000000000000100_BCM4350C5_USI.\n");
  EXPECT_EQ(catalogue_count(), kCatalogueCapacity);
  EXPECT_EQ(catalogue_find(hashes[255], nullptr, "MUR"), 255);
  EXPECT_EQ(catalogue_find(hashes[256], nullptr, "USI"), -1);
}

// Regulatory registrations keep their order and the row each one precedes.
TEST_F(CatalogueTest, RegulatoryTablesRecordTheirRow) {
  static const uint8_t first[kRegulatoryTableSize] = {1};
  static const uint8_t second[kRegulatoryTableSize] = {2};
  EXPECT_EQ(regulatory_last(), nullptr);
  add(kHashA, "BCM4350C5", "MUR", "a");
  ASSERT_EQ(regulatory_register(first), 0);
  add(kHashA, "BCM4355C0", "MUR", "b");
  add(kHashB, "BCM4355C0", "MUR", "c");
  ASSERT_EQ(regulatory_register(second), 0);
  add(kHashB, "BCM4355C0", "USI", "d");
  EXPECT_EQ(regulatory_count(), 2);
  EXPECT_EQ(regulatory_table(0), first);
  EXPECT_EQ(regulatory_row(0), 1);
  EXPECT_EQ(regulatory_row(1), 3);
  EXPECT_EQ(regulatory_last(), second);
  EXPECT_EQ(regulatory_table(2), nullptr);
}

// The platform's row by the keys of a private root: product hash and WLAN vendor, no device open.
class CataloguePlatformTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    setenv("TARNWICK_ROOT", root.path().c_str(), 1);
    transport_reset();
    identify_clear_caches();
    root.write("etc/tarnwick/registry/20-wlan.json",
               R"({"entries": [{"name": "pcie", "children": [{"name": "KolvaBCMWLANCore",)"
               R"( "properties": {"vendor-id": "Murata"}}]}]})");
    for (size_t i = 0; i < sizeof image; i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  void TearDown() override {
    identify_clear_caches();
    unsetenv("TARNWICK_ROOT");
    CatalogueTest::TearDown();
  }
  void product_hash(const char *hex) const {
    root.write("etc/tarnwick/registry/10-info.json",
               std::string(R"({"device-info": {"product-hash": ")") + hex + R"("}})");
  }
  // Runs fn with standard error captured: the version read says no device is open.
  template <typename F>
  auto quietly(F fn) {
    decltype(fn()) result{};
    testsupport::capture_stderr([&] { result = fn(); });
    return result;
  }
  testsupport::TempDir root;
  uint8_t image[1000];
};

// A 1000-byte image read 400 bytes at a time: 400, 400, 200, 0, then 400 from the start again.
TEST_F(CataloguePlatformTest, ImageReadsInPiecesAndStartsOver) {
  product_hash(kHashA);
  catalogue_register(kHashA, "BCM4350C5", "MUR", nullptr, nullptr, nullptr, "a.hcd", sizeof image, image);
  struct Step {
    int32_t result;
    size_t from;
    uint32_t position_after;
  };
  const Step steps[] = {{400, 0, 400}, {400, 400, 800}, {200, 800, 1000}, {0, 0, 0}, {400, 0, 400}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.position_after);
    uint8_t piece[400] = {};
    ASSERT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), step.result);
    EXPECT_EQ(std::vector<uint8_t>(piece, piece + step.result),
              std::vector<uint8_t>(image + step.from, image + step.from + step.result));
    EXPECT_EQ(catalogue_row(0)->read_position, step.position_after);
  }
}

// A huge max still stops at the end of the image instead of wrapping past it.
TEST_F(CataloguePlatformTest, HugeReadStopsAtTheEnd) {
  product_hash(kHashA);
  catalogue_register(kHashA, "BCM4350C5", "MUR", nullptr, nullptr, nullptr, "a.hcd", sizeof image, image);
  std::vector<uint8_t> whole(sizeof image);
  ASSERT_EQ(quietly([&] { return firmware_image_read(400, whole.data()); }), 400);
  ASSERT_EQ(quietly([&] { return firmware_image_read(UINT32_MAX, whole.data() + 400); }), 600);
  EXPECT_EQ(whole, std::vector<uint8_t>(image, image + sizeof image));
  EXPECT_EQ(catalogue_row(0)->read_position, 1000u);
}

// A read that ends exactly at the end of the image is followed by the end mark.
TEST_F(CataloguePlatformTest, ImageReadEndingExactly) {
  product_hash(kHashA);
  catalogue_register(kHashA, "BCM4350C5", "ALL", nullptr, nullptr, nullptr, "a.hcd", 800, image);
  uint8_t piece[400];
  for (int32_t expected : {400, 400, 0, 400})
    EXPECT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), expected);
}

// The platform's row gives the firmware name; without a hash or a row there is none and reads fail.
TEST_F(CataloguePlatformTest, DefaultFirmwareNameAndMissingRows) {
  add(kHashA, "BCM4350C5", "USI", "usi.hcd");
  add(kHashA, "BCM4350C5", "MUR", "mur.hcd");
  uint8_t piece[16];
  // No product hash: nothing.
  EXPECT_EQ(quietly([] { return default_firmware_name(); }), nullptr);
  EXPECT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), -1);
  // A hash without a row: nothing either.
  product_hash(kHashB);
  EXPECT_EQ(quietly([] { return default_firmware_name(); }), nullptr);
  EXPECT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), -1);
  identify_clear_caches();
  product_hash(kHashA);
  EXPECT_STREQ(quietly([] { return default_firmware_name(); }), "mur.hcd");
  EXPECT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), 4);
}

// A row without an image (a board file's) is read as no image at all, not as an empty one.
TEST_F(CataloguePlatformTest, RowWithoutAnImageReadsAsNone) {
  product_hash(kHashA);
  catalogue_register(kHashA, "BCM", "ALL", nullptr, nullptr, nullptr, "BCM4345C0.hcd", 0, nullptr);
  uint8_t piece[16];
  EXPECT_STREQ(quietly([] { return default_firmware_name(); }), "BCM4345C0.hcd");
  EXPECT_EQ(quietly([&] { return firmware_image_read(sizeof piece, piece); }), -1);
}

}  // namespace
