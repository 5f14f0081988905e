// SPDX-License-Identifier: Apache-2.0
// Platform identification: product hash, chip name, WLAN module vendor and their caches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "identify/identify.h"
#include "platform/mgmt.h"
#include "sim/model_ulx.h"
#include "support/driver_server.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "tarnwick_settings.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace {

using testsupport::TempDir;

const char kSampleHash[] = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";

// A private root whose registry the test writes; caches cleared on both ends.
class RegistryRoot {
 public:
  RegistryRoot() {
    setenv("TARNWICK_ROOT", dir.path().c_str(), 1);
    identify_clear_caches();
    kolvabt_mgmt_forget();
  }
  ~RegistryRoot() {
    identify_clear_caches();
    kolvabt_mgmt_forget();
    unsetenv("TARNWICK_ROOT");
  }
  void write(const std::string &name, const std::string &json) const {
    dir.write("etc/tarnwick/registry/" + name, json);
  }
  // A WLAN core under a parent, the vendor-id where the test puts it.
  void wlan(const std::string &core_properties, const std::string &parent_properties = "{}",
            const std::string &sibling_properties = "{}") const {
    write("20-wlan.json", R"({"entries": [{"name": "pcie", "properties": )" + parent_properties +
                              R"(, "children": [{"name": "KolvaBCMWLANCore", "properties": )" +
                              core_properties + R"(}, {"name": "wlan-nvram", "properties": )" +
                              sibling_properties + "}]}]}");
  }
  void product_hash(const std::string &hex) const {
    write("10-device-info.json", R"({"device-info": {"product-hash": ")" + hex + R"("}})");
  }
  TempDir dir;
};

// ---- Product hash -------------------------------------------------------

// A 20-byte answer is cached as 40 lowercase digits; other lengths give none and are asked again.
TEST(ProductHash, OnlyTwentyBytesMakeAHash) {
  RegistryRoot root;
  struct Case {
    const char *what;
    std::string hex;
    const char *expected;
  };
  const Case cases[] = {
      {"19 bytes", std::string(kSampleHash).substr(0, 38), nullptr},
      {"21 bytes", std::string(kSampleHash) + "00", nullptr},
      {"no bytes", "", nullptr},
      {"20 bytes in upper case", "C8BDBE6E96F4BFBD411A1EAF89D5EC8D9889B313", kSampleHash},
      {"a later answer is not asked for", "0000000000000000000000000000000000000000", kSampleHash},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    root.product_hash(c.hex);
    log_capture_begin();
    const char *hash = platform_product_hash();
    std::string log = log_capture_end();
    if (c.expected) {
      ASSERT_NE(hash, nullptr);
      EXPECT_STREQ(hash, c.expected);
    } else {
      EXPECT_EQ(hash, nullptr);
    }
    bool cached = std::string(c.what) == "a later answer is not asked for";
    EXPECT_EQ(log, cached ? "" : std::string("info Tarnwick: Platform is ") +
                                     (c.expected ? c.expected : "(null)") + "\n");
  }
}

// No device-information answer at all: none, logged as such.
TEST(ProductHash, NoDeviceInformation) {
  RegistryRoot root;
  log_capture_begin();
  EXPECT_EQ(platform_product_hash(), nullptr);
  EXPECT_EQ(log_capture_end(), "info Tarnwick: Platform is (null)\n");
}

// ---- Module vendor --------------------------------------------------------

// Every vendor-id text maps to its code and catalogue name; anything else is 0 and "ALL".
TEST(ModuleVendor, VendorIdTexts) {
  struct Case {
    const char *text;
    int32_t code;
    const char *catalogue;
  };
  const Case cases[] = {
      {"Murata", 0x6D757261, "MUR"}, {"V=m", 0x6D757261, "MUR"},   {"USI", 0x20757369, "USI"},
      {"V=u", 0x20757369, "USI"},    {"Mitsumi", 0x6D697473, "MIT"}, {"V=i", 0x6D697473, "MIT"},
      {"Semco", 0x736D636F, "SMC"},  {"V=s", 0x736D636F, "SMC"},   {"TDK", 0x2074646B, "TDK"},
      {"V=t", 0x2074646B, "TDK"},    {"Taiyo", 0x20207479, "TY"},  {"V=y", 0x20207479, "TY"},
      {"murata", 0, "ALL"},          {"Murata ", 0, "ALL"},        {"V=M", 0, "ALL"},
      {"Kolva", 0, "ALL"},           {"Murata-and-a-very-long-name-past-32", 0, "ALL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    RegistryRoot root;
    root.wlan(std::string(R"({"vendor-id": ")") + c.text + R"("})");
    EXPECT_EQ(wlan_module_vendor(false), c.code);
    EXPECT_EQ(platform_manufacturer(), c.code);
    EXPECT_STREQ(vendor_catalogue_name(platform_manufacturer()), c.catalogue);
  }
}

// The catalogue name of each code, including the unknown ones.
TEST(ModuleVendor, CatalogueNames) {
  struct Case {
    int32_t code;
    const char *name;
  };
  const Case cases[] = {
      {kVendorTdk, "TDK"},  {kVendorTaiyo, "TY"},     {kVendorUsi, "USI"}, {kVendorKolva, "KOLVA"},
      {kVendorMitsumi, "MIT"}, {kVendorMurata, "MUR"}, {kVendorSemco, "SMC"}, {0, "ALL"},
      {-1, "ALL"},          {0x74646B20, "ALL"},      {0x6B6F6C76, "KOLVA"},
  };
  for (const Case &c : cases) EXPECT_STREQ(vendor_catalogue_name(c.code), c.name) << c.code;
}

// Where the vendor-id is looked for: the core alone, or its parent and the parent's descendants.
TEST(ModuleVendor, CoreOrParentLookup) {
  struct Case {
    const char *what;
    std::string core, parent, sibling;
    int32_t alone, from_parent;
    const char *log;  // what the lookup on the core alone logs
  };
  const Case cases[] = {
      {"on the core", R"({"vendor-id": "USI"})", "{}", "{}", kVendorUsi, kVendorUsi, ""},
      {"on the parent", "{}", R"({"vendor-id": "TDK"})", "{}", -1, kVendorTdk,
       "debug Tarnwick: No vendor id in service KolvaBCMWLANCore\n"},
      {"on a sibling", "{}", "{}", R"({"vendor-id": "Taiyo"})", -1, kVendorTaiyo,
       "debug Tarnwick: No vendor id in service KolvaBCMWLANCore\n"},
      {"nowhere", "{}", "{}", "{}", -1, -1, "debug Tarnwick: No vendor id in service KolvaBCMWLANCore\n"},
      {"as byte data", R"({"vendor-id": {"hex": "4d75"}})", "{}", "{}", -1, -1, ""},
      {"as an empty text", R"({"vendor-id": ""})", "{}", "{}", -1, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RegistryRoot root;
    root.wlan(c.core, c.parent, c.sibling);
    log_capture_begin();
    EXPECT_EQ(wlan_module_vendor(false), c.alone);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(wlan_module_vendor(true), c.from_parent);
  }
}

// A WLAN core without a parent has nothing to look at on the parent side.
TEST(ModuleVendor, CoreWithoutParent) {
  RegistryRoot root;
  root.write("20-wlan.json", R"({"entries": [{"name": "KolvaBCMWLANCore"}]})");
  log_capture_begin();
  EXPECT_EQ(wlan_module_vendor(true), -1);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: No parent for the WLAN core.\n");
}

// Without a WLAN driver the manufacturer is -1, logged, and asked again until the driver appears.
TEST(ModuleVendor, NoWlanDriverIsAskedAgain) {
  RegistryRoot root;
  log_capture_begin();
  EXPECT_EQ(platform_manufacturer(), -1);
  EXPECT_EQ(log_capture_end(),
            "debug Tarnwick: No WLAN driver found !\n"
            "debug Tarnwick: No WLAN driver found !\n"
            "info Tarnwick: Manufacturer is -1\n");
  root.wlan(R"({"vendor-id": "Murata"})");
  log_capture_begin();
  EXPECT_EQ(platform_manufacturer(), kVendorMurata);
  EXPECT_EQ(log_capture_end(), "info Tarnwick: Manufacturer is 1836413537\n");
  // Known now: the registry is not asked again.
  root.wlan(R"({"vendor-id": "USI"})");
  log_capture_begin();
  EXPECT_EQ(platform_manufacturer(), kVendorMurata);
  EXPECT_EQ(log_capture_end(), "");
}

// An unrecognised vendor (0) is kept by the vendor cache but the manufacturer is computed again.
TEST(ModuleVendor, UnrecognisedVendorIsComputedAgain) {
  RegistryRoot root;
  root.wlan(R"({"vendor-id": "murata"})");
  EXPECT_EQ(platform_manufacturer(), 0);
  root.wlan(R"({"vendor-id": "Murata"})");
  log_capture_begin();
  EXPECT_EQ(platform_manufacturer(), 0);
  EXPECT_EQ(log_capture_end(), "info Tarnwick: Manufacturer is 0\n");
}

// The Kolva module's product hash makes the manufacturer Kolva whatever the WLAN driver says.
TEST(ModuleVendor, KolvaModuleByProductHash) {
  RegistryRoot root;
  root.product_hash(settings::kKolvaModuleProductHash);
  root.wlan(R"({"vendor-id": "Murata"})");
  log_capture_begin();
  EXPECT_EQ(platform_manufacturer(), kVendorKolva);
  EXPECT_STREQ(vendor_catalogue_name(platform_manufacturer()), "KOLVA");
  EXPECT_STREQ(platform_product_hash(), settings::kKolvaModuleProductHash);
  // The hash the manufacturer needed is reported once, when it was found.
  EXPECT_EQ(log_capture_end(), std::string("info Tarnwick: Platform is ") + settings::kKolvaModuleProductHash +
                                   "\ninfo Tarnwick: Manufacturer is " + std::to_string(kVendorKolva) + "\n");
  EXPECT_EQ(wlan_module_vendor(false), kVendorMurata);
}

// ---- Chip name ------------------------------------------------------------

struct ChipCase {
  uint16_t manufacturer;
  uint16_t subversion;
  const char *local_name;
  const char *chip;
  bool asks_name;
};

const ChipCase kChipCases[] = {
    {10, 0x12E9, "", "BC6", false},
    {10, 0x12EA, "", "CSR", false},
    {10, 0x6607, "", "CSR", false},
    {15, 0x2109, "", "BCM43342A0", false},
    {15, 0x2115, "BCM4334A0 combo", "BCM4334A0", true},
    {15, 0x2115, "BCM4364A0", "BCM4364A0", true},
    {15, 0x2115, "4364 and 4334A", "BCM4334A0", true},
    {15, 0x2115, "BCM4334B1", "BCM", true},
    {15, 0x2118, "", "BCM20710", false},
    {15, 0x2123, "", "BCM4345A0", false},
    {15, 0x2202, "", "BCM4330A1", false},
    {15, 0x2203, "", "BCM43342A1", false},
    {15, 0x4103, "", "BCM4330B1", false},
    {15, 0x4109, "BCM4345B1", "BCM4345B1", true},
    {15, 0x4109, "BCM43430B0", "BCM43430B0", true},
    {15, 0x4109, "BCM43435B1 rev", "BCM43430B0", true},
    {15, 0x4109, "BCM4345C0", "BCM", true},
    {15, 0x4109, "", "BCM", true},
    {15, 0x410D, "", "BCM4334B1", false},
    {15, 0x410E, "", "BCM4355B0", false},
    {15, 0x4113, "", "BCM4330B0", false},
    {15, 0x4207, "", "BCM4355B2", false},
    {15, 0x420A, "", "BCM43430B1", false},
    {15, 0x4217, "", "BCM4329B1", false},
    {15, 0x430A, "", "BCM4355B3", false},
    {15, 0x4606, "", "BCM4324B5", false},
    {15, 0x6103, "", "BCM4355C0", false},
    {15, 0x610C, "", "BCM4350C2", false},
    {15, 0x610D, "", "BCM4329C0", false},
    {15, 0x6206, "", "BCM43452A2", false},
    {15, 0x6607, "", "BCM4350C5", false},
    {15, 0x8107, "", "BCM4325", false},
    {15, 0x6608, "BCM4350C5", "BCM", false},
    {15, 0x12E9, "", "BCM", false},
    {2, 0x6607, "", "ALL", false},
    {0, 0, "", "ALL", false},
};

class ChipNameTest : public testsupport::SimUartTest {
 protected:
  ChipNameTest() : SimUartTest("standard") {}
  void SetUp() override {
    SimUartTest::SetUp();
    identify_clear_caches();
  }
  void TearDown() override {
    identify_clear_caches();
    SimUartTest::TearDown();
  }
  RegistryRoot root;  // no management driver
};

// Manufacturer and subversion name the chip; two subversions read the local name; the name is cached.
TEST_F(ChipNameTest, ManufacturerAndSubversionTable) {
  for (const ChipCase &c : kChipCases) {
    SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.subversion) + " " + c.local_name);
    identify_clear_caches();
    sim.modify([&](SimState &s) {
      s.manufacturer = c.manufacturer;
      s.lmp_subversion = c.subversion;
      s.local_name = c.local_name;
    });
    sim.clear_record();
    log_capture_begin();
    const char *chip = platform_identify_chip();
    ASSERT_NE(chip, nullptr);
    EXPECT_STREQ(chip, c.chip);
    EXPECT_EQ(log_capture_end(), std::string("info Tarnwick: Chip is ") + c.chip + "\n");
    std::vector<uint16_t> expected = {0x1001};
    if (c.asks_name) expected.push_back(0x0C14);
    sim.wait_for_packets(expected.size());
    EXPECT_EQ(sim.commands(), expected);
    // Cached: no further traffic, no further log line.
    log_capture_begin();
    EXPECT_EQ(platform_identify_chip(), chip);
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_EQ(sim.commands().size(), expected.size());
  }
}

// Without an open device the read fails with its message and nothing is cached.
TEST_F(ChipNameTest, NoDeviceIsNotCached) {
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  transport.ops.close(transport.handle);
  transport_reset();
  std::string err = testsupport::capture_stderr([] { EXPECT_EQ(platform_identify_chip(), nullptr); });
  EXPECT_EQ(err, "Device not open yet, use 'device' to open it.\n");
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  EXPECT_STREQ(platform_identify_chip(), "BCM4350C5");
}

// The name is only read: before identification it is null, the controller is asked nothing and
// nothing is said; afterwards it is the name identification found.
TEST_F(ChipNameTest, NameIsReadNotAsked) {
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  sim.clear_record();
  log_capture_begin();
  std::string err = testsupport::capture_stderr([] { EXPECT_EQ(platform_chip_name(), nullptr); });
  EXPECT_EQ(log_capture_end(), "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(sim.commands().empty());
  ASSERT_STREQ(platform_identify_chip(), "BCM4350C5");
  sim.wait_for_packets(1);
  EXPECT_STREQ(platform_chip_name(), "BCM4350C5");
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x1001}));
}

// Identification for a catalogue lookup asks the controller only when the platform has a product
// hash, and says nothing of a missing one (the lookup does).
TEST_F(ChipNameTest, CatalogueIdentificationWithoutAHashAsksNothing) {
  sim.clear_record();
  log_capture_begin();
  EXPECT_EQ(platform_identify(), nullptr);
  EXPECT_EQ(log_capture_end(), "");
  EXPECT_TRUE(sim.commands().empty());
}

// With a hash it is logged first, then the chip, as the lookup itself would.
TEST_F(ChipNameTest, CatalogueIdentificationWithAHash) {
  root.product_hash(kSampleHash);
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  sim.clear_record();
  log_capture_begin();
  EXPECT_STREQ(platform_identify(), "BCM4350C5");
  EXPECT_EQ(log_capture_end(), std::string("info Tarnwick: Platform is ") + kSampleHash +
                                   "\ninfo Tarnwick: Chip is BCM4350C5\n");
  sim.wait_for_packets(1);
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x1001}));
}

// A Kolva controller without the management driver is named by the version query.
TEST_F(ChipNameTest, KolvaByVersionQuery) {
  struct Case {
    uint16_t manufacturer;
    uint8_t revision;
    const char *chip;
  };
  const Case cases[] = {
      {settings::kKolvaCompanyId, 0x20, "ULXBGA"},
      {settings::kKolvaCompanyId, 0x0F, "ULXBGA"},
      {settings::kKolvaCompanyId, 0x10, "ULXFPGA"},
      {13, 0x20, "ULXBGA"},
      {13, 0xFF, "ULXFPGA"},
  };
  Sim ulx("ulx");
  ASSERT_EQ(ulx.start(), 0);
  transport.ops.close(transport.handle);
  ASSERT_EQ(uart_open(ulx.path().c_str(), 115200), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chip);
    identify_clear_caches();
    ulx.modify([&](SimState &s) { s.manufacturer = c.manufacturer; });
    sim_ulx_set_version(ulx, {.major = 1, .minor = 10, .revision = c.revision});
    ulx.clear_record();
    EXPECT_STREQ(platform_identify_chip(), c.chip);
    ulx.wait_for_packets(2);
    EXPECT_EQ(ulx.commands(), (std::vector<uint16_t>{0x1001, 0xFE1F}));
  }
  // A version query that fails is a value other than FPGA's: "ULXBGA", cached, not asked again.
  identify_clear_caches();
  ulx.add_rule({.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01});
  ulx.clear_record();
  EXPECT_STREQ(platform_identify_chip(), "ULXBGA");
  sim_ulx_set_version(ulx, {.major = 1, .minor = 10, .revision = 0x10});
  EXPECT_STREQ(platform_identify_chip(), "ULXBGA");
  ulx.wait_for_packets(2);
  EXPECT_EQ(ulx.commands(), (std::vector<uint16_t>{0x1001, 0xFE1F}));
  transport.ops.close(transport.handle);
  transport_reset();
  ulx.stop();
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
}

// With the management driver present a Kolva controller is "ULX_PELLION", asked nothing more.
TEST_F(ChipNameTest, KolvaWithManagementDriver) {
  std::string socket_path = root.dir.make_dir("run") + "/mgmt.sock";
  testsupport::DriverServer driver(socket_path);
  root.write("30-mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  for (uint16_t company : {uint16_t{13}, settings::kKolvaCompanyId}) {
    SCOPED_TRACE(company);
    identify_clear_caches();
    sim.modify([&](SimState &s) { s.manufacturer = company; });
    sim.clear_record();
    EXPECT_STREQ(platform_identify_chip(), "ULX_PELLION");
    sim.wait_for_packets(1);
    EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x1001}));
  }
  EXPECT_EQ(driver.open_types(), (std::vector<uint32_t>{0}));
  kolvabt_mgmt_forget();
}

}  // namespace
