// SPDX-License-Identifier: Apache-2.0
// tarnwick-hcid bridging the driver's pipes to a controller, and tarnwick
// reaching that controller with the driver form of device, as on a board.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bcm/hcd_fixtures.h"
#include "identify/catalogue.h"
#include "service/bus_fixture.h"
#include "sim/sim.h"
#include "support/btsnoop_file.h"
#include "support/driver_server.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/process.h"
#include "support/sim_btvirt.h"

using testsupport::RunResult;

namespace {

const char kEntry[] = "etc/tarnwick/registry/50-kolvabt-hci.json";
const char kSocket[] = "run/tarnwick/kolvabt-hci.sock";
const char kWaiting[] = "default kolvabt_hci: kolvabt_hci_connect: Couldn't find KolvaBTHci service, waiting for first match\n";

template <typename Ready>
bool wait_until(Ready ready) {
  // A guard against a hang, not a timing check.
  for (int i = 0; i < 1000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A private root whose registry has a management driver, so that device
// takes its driver form; the management driver is served in-process.
class HcidBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    root.make_dir("run");
    mgmt = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    mgmt->answer(0, {});
    mgmt->answer(1, {});
    root.write("etc/tarnwick/registry/10-mgmt.json",
               R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  }
  void TearDown() override {
    hcid.reset();
    mgmt.reset();
  }
  // Starts the driver on line; true once it has registered.
  bool start_hcid(const std::string &line) {
    hcid = std::make_unique<servicetest::Background>(TARNWICK_HCID_BIN, std::vector<std::string>{"--line", line},
                                                     std::map<std::string, std::string>{{"TARNWICK_ROOT", root.path()}},
                                                     root.path() + "/hcid.out", root.path() + "/hcid.err");
    return wait_until([&] { return testsupport::file_exists(root.path() + "/" + kEntry) || !hcid->running(); }) &&
           hcid->running();
  }
  RunResult tarnwick(const std::vector<std::string> &args) {
    return testsupport::run_tarnwick(
        args, {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log_path()}}, .unset_env = {"BT_BAUDRATE"}});
  }
  // The same start-up in this process, so that its waits are recorded instead of slept.
  RunResult in_process(const std::vector<std::string> &args) {
    testsupport::RunOptions options = {.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_BAUDRATE"}};
    return testsupport::run_tarnwick_in_process(args, options).result;
  }
  std::string log_path() const { return root.path() + "/log.txt"; }
  std::string hcid_err() const { return testsupport::read_file(root.path() + "/hcid.err"); }

  testsupport::TempDir root;
  std::unique_ptr<testsupport::DriverServer> mgmt;
  std::unique_ptr<servicetest::Background> hcid;
};

// The standard identification reads through the driver print what they print over a UART.
TEST_F(HcidBridge, HciInfoMatchesTheUart) {
  Sim sim;
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();

  RunResult driver = tarnwick({"-c", "device -D\nhci info\ndevice"});
  EXPECT_EQ(driver.status, 0);
  // The driver form's device alone prints its usage, not the name.
  EXPECT_EQ(driver.err,
            "device - Pick a device\n-D           - Open the default device.\n-C           - Close the default device.\n\n");
  std::string log = testsupport::read_file(log_path());
  EXPECT_NE(log.find("default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n"), std::string::npos) << log;

  // The same controller over its UART, with the driver and the management driver gone.
  hcid.reset();
  std::filesystem::remove(root.path() + "/etc/tarnwick/registry/10-mgmt.json");
  RunResult uart = tarnwick({"-c", "device -d " + sim.path() + "\nhci info"});
  ASSERT_EQ(uart.status, 0);
  std::string info = uart.out.substr(uart.out.find('\n') + 1);  // after "Opening ..."
  EXPECT_NE(info.find("Radio Manufacturer:            Broadcom\n"), std::string::npos) << info;
  EXPECT_EQ(driver.out, info);
}

// A trace of the driver transport holds each pipe packet whole, both ways, as on a UART.
TEST_F(HcidBridge, TraceHoldsThePipePackets) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  const std::string trace = root.path() + "/driver.snoop";
  RunResult r = testsupport::run_tarnwick({"-c", "device -D\nhci reset"},
                                          {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_BTSNOOP", trace}},
                                           .unset_env = {"BT_BAUDRATE"}});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::SnoopFile file = testsupport::read_snoop(trace);
  ASSERT_TRUE(file.valid);
  std::vector<std::pair<bool, SimBytes>> got;
  for (const testsupport::SnoopRecord &record : file.records) got.emplace_back(record.received(), record.bytes);
  const std::vector<std::pair<bool, SimBytes>> want = {
      {false, {0x01, 0x03, 0x0C, 0x00}},
      {true, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
  };
  EXPECT_EQ(got, want);
}

// Opening before the driver has registered waits for it: one waiting line, then the whole command runs.
TEST_F(HcidBridge, OpenWaitsForTheDriverToRegister) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  servicetest::Background program(TARNWICK_BIN, {"-c", "device -D\nhci reset"},
                                  {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log_path()}},
                                  root.path() + "/tarnwick.out", root.path() + "/tarnwick.err");
  ASSERT_TRUE(wait_until([&] { return testsupport::read_file(log_path()).find(kWaiting) != std::string::npos; }));
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(sim.received().empty());
  // A registry change that names no such driver does not end the wait.
  root.write("etc/tarnwick/registry/20-other.json", R"({"entries": [{"name": "KolvaBTOther"}]})");

  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  EXPECT_EQ(program.wait_exit(20000), 0);
  std::string log = testsupport::read_file(log_path());
  EXPECT_EQ(count_of(log, kWaiting), 1u) << log;
  EXPECT_NE(log.find(std::string(kWaiting) +
                     "default kolvabt_hci: DeviceFoundCB: releasing waiting thread\n"
                     "default kolvabt_hci: kolvabt_hci_connect: Service KolvaBTHci connected!\n"
                     "default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(testsupport::read_file(root.path() + "/tarnwick.out"), "Issued HCI Reset\n");
  EXPECT_EQ(sim.commands(), std::vector<uint16_t>{0x0C03});
}

const FirmwareEntry *fenwick_row() {
  for (int i = 0; const FirmwareEntry *e = catalogue_row(i); i++)
    if (std::string(e->file_name) == "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd") return e;
  return nullptr;
}

// A Broadcom download goes through write_raw, one pipe packet per record, and reaches the controller whole.
TEST_F(HcidBridge, BroadcomDownloadThroughTheDriver) {
  const FirmwareEntry *row = fenwick_row();
  ASSERT_NE(row, nullptr);
  std::vector<std::string> files = {
      bcmtest::write_bytes(root.path() + "/fenwick.hcd",
                           bcmtest::Bytes(row->image_data, row->image_data + row->image_length))};
  // A real patch too where the shared files are (always under CI).
  const std::string real = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  if (testsupport::file_exists(real) || testsupport::fixtures_required()) files.push_back(real);
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    Sim sim("broadcom");
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
    RunResult r = in_process({"-c", "device -D\nbcm -w " + file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
    EXPECT_EQ(sim.snapshot().values["firmware"], bcmtest::concat(bcmtest::expected_packets(bcmtest::load_bytes(file))));
    hcid.reset();
  }
}

// "-F boot" on the sample board whose registry names the driver brings the controller up through it.
TEST_F(HcidBridge, BootOnTheSampleBoard) {
  std::string board = std::string(TARNWICK_SOURCE_DIR) + "/data/sample-board";
  if (!std::filesystem::exists(board + "/etc/tarnwick/registry")) GTEST_SKIP() << "no sample board";
  std::filesystem::copy(board, root.path(), std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::skip_existing);
  for (const char *node : {"dev/btpoweroff", "dev/btreset", "dev/btwake"}) root.write(node, "");
  Sim sim("broadcom");
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();

  RunResult r = in_process({"-F", "boot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Lost the controller"), std::string::npos) << r.err;
  const FirmwareEntry *row = fenwick_row();
  ASSERT_NE(row, nullptr);
  bcmtest::Bytes image(row->image_data, row->image_data + row->image_length);
  SimState s = sim.snapshot();
  EXPECT_EQ(s.values["firmware"], bcmtest::concat(bcmtest::expected_packets(image)));
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_GE(s.resets, 1);
  // Power went through the management driver: off, then on.
  EXPECT_EQ(mgmt->selectors(), (std::vector<uint32_t>{1, 0}));
}

// The driver ends when its line goes away, and takes its registry entry and socket with it.
TEST_F(HcidBridge, LostLineEndsTheDriver) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  sim.stop();
  EXPECT_EQ(hcid->wait_exit(10000), 1);
  EXPECT_NE(hcid_err().find("tarnwick-hcid: lost the line " + sim.path() + "\n"), std::string::npos) << hcid_err();
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kSocket));
}

// SIGTERM ends the driver with status 0 and unregisters it; a waiting program then sees no driver.
TEST_F(HcidBridge, SigtermUnregisters) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  EXPECT_TRUE(testsupport::read_file(root.path() + "/" + kEntry).find("\"unix:/run/tarnwick/kolvabt-hci.sock\"") !=
              std::string::npos);
  hcid->stop();
  EXPECT_EQ(hcid->wait_exit(1000), 0);
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kSocket));
}

// A driver that goes away while a read waits ends the command as a lost UART line does.
TEST_F(HcidBridge, DriverGoneDuringAReadEndsTheCommand) {
  Sim sim;
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::CloseLine});
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  RunResult r = tarnwick({"-c", "device -D\nhci reset"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Lost the controller while waiting for event 0x0E.\n"), std::string::npos) << r.err;
  EXPECT_EQ(hcid->wait_exit(10000), 1);
}

// Bridged to BlueZ's btvirt socket, an independent controller answers the same reads as over its pty.
TEST_F(HcidBridge, BridgesToBtvirt) {
  testsupport::BtvirtLine line;
  if (!line.problem().empty()) GTEST_SKIP() << line.problem();
  ASSERT_TRUE(start_hcid(testsupport::BtvirtLine::server_socket())) << hcid_err();
  RunResult driver = tarnwick({"-c", "device -D\nhci reset\nhci info"});
  EXPECT_EQ(driver.status, 0);
  EXPECT_EQ(driver.err, "");

  std::filesystem::remove(root.path() + "/etc/tarnwick/registry/10-mgmt.json");
  RunResult uart = tarnwick({"-c", "device -d " + line.path() + "\nhci reset\nhci info"});
  ASSERT_EQ(uart.status, 0);
  // Each connection to btvirt is a controller of its own, with its own address.
  auto without_address = [](std::string text) {
    size_t at = text.find("Bluetooth Address:");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
    return text;
  };
  std::string expected = without_address(uart.out.substr(uart.out.find('\n') + 1));
  EXPECT_NE(expected.find("Issued HCI Reset\nRadio Manufacturer:"), std::string::npos) << expected;
  EXPECT_EQ(without_address(driver.out), expected);
}

}  // namespace
