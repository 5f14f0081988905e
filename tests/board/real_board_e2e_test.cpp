// SPDX-License-Identifier: Apache-2.0
// A real board with nothing written by hand: the Raspberry Pi 4B's device
// tree, its shipped board file and the distribution's firmware file, the
// simulator answering as its controller and a GPIO chip in this process as
// the firmware's GPIO expander, whose line 0 is the controller's power.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bcm/hcd_fixtures.h"
#include "sim/sim.h"
#include "support/fake_gpio_chip.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/live_tree_fixture.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// The Pi 4B's CYW43455: Broadcom's company id; its subversion is outside the chip table.
constexpr uint16_t kBroadcomCompanyId = 15;
constexpr uint16_t kBcm4345c0Subversion = 0x6119;
// max-speed of the tree's bluetooth node, little-endian as the baud-rate command carries it.
const SimBytes kMaxSpeed = {0x80, 0x84, 0x1E, 0x00};

class RaspberryPi4 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dtb = testsupport::shared_dtb_dir() + "/bcm2711-rpi-4-b.dtb";
    firmware = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
    REQUIRE_SHARED_FIXTURE(dtb);
    REQUIRE_SHARED_FIXTURE(firmware);
    ASSERT_EQ(testsupport::lay_out_dtb(dtb, root.path()), "");
    // The kernel's view: the PL011 port's tty, here the simulator's terminal.
    testsupport::link_tty(root.path(), "ttyAMA0", "/soc/serial@7e201000");
    sim.modify([](SimState &s) {
      s.manufacturer = kBroadcomCompanyId;
      s.lmp_subversion = kBcm4345c0Subversion;
    });
    ASSERT_EQ(sim.start(), 0);
    fs::create_directories(root.path() + "/dev");
    fs::create_symlink(sim.path(), root.path() + "/dev/ttyAMA0");
    testsupport::link_gpio_chip(root.path(), "gpiochip1", "/soc/firmware/gpio");
    expander = std::make_unique<testsupport::FakeGpioChip>(root.path() + "/dev/gpiochip1", "raspberrypi-exp-gpio",
                                                           std::vector<std::string>{"BT_ON", "WL_ON"});
    fs::create_directories(root.path() + "/etc/tarnwick/boards");
    fs::copy(std::string(TARNWICK_SOURCE_DIR) + "/data/boards/raspberrypi-4-model-b.json",
             root.path() + "/etc/tarnwick/boards/raspberrypi-4-model-b.json");
    ready = true;
  }
  void TearDown() override {
    sim.stop();
    expander.reset();
  }

  // -F boot under TARNWICK_STRICT=1, in this process so that the expander answers.
  testsupport::RunResult boot(const std::map<std::string, std::string> &extra = {}) {
    testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_STRICT", "1"}},
                                    .unset_env = {"BT_UART", "BT_BAUDRATE", "TARNWICK_FIRMWARE_FOLDER", "TARNWICK_LOG"}};
    for (const auto &[name, value] : extra) options.env[name] = value;
    testsupport::InProcessRun run = testsupport::run_tarnwick_in_process({"-F", "boot"}, options);
    logged_ = run.log;
    return run.result;
  }
  std::string log() { return logged_; }

  testsupport::TempDir root;
  std::unique_ptr<testsupport::FakeGpioChip> expander;
  std::string logged_;
  Sim sim{"broadcom"};
  std::string firmware;
  bool ready = false;
};

}  // namespace

// -F boot finds everything itself and downloads the distribution's file byte for byte, ending at max-speed.
TEST_F(RaspberryPi4, BootDownloadsTheFolderFileAndEndsAtMaxSpeed) {
  if (!ready) return;
  fs::create_directories(root.path() + "/lib/firmware/brcm");
  fs::copy(firmware, root.path() + "/lib/firmware/brcm/BCM4345C0.hcd");

  testsupport::RunResult r = boot();
  std::string logged = log();
  EXPECT_EQ(r.status, 0) << r.err << logged;
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Opening " + root.path() + "/dev/ttyAMA0 @ 115200 baud.\n"), std::string::npos) << r.out;

  SimState s = sim.snapshot();
  EXPECT_EQ(s.values["firmware"], bcmtest::concat(bcmtest::expected_packets(bcmtest::load_bytes(firmware))));
  EXPECT_EQ(s.values["baud"], kMaxSpeed);
  UartLineSettings line{};
  ASSERT_EQ(sim.host_line(&line), 0);
  EXPECT_EQ(line.output_speed, 2000000u);
  // power off, then power on: BT_ON held low, driven high and let go.
  EXPECT_EQ(expander->events(), (std::vector<std::string>{"request 0 output = 0", "set 0 = 1", "free 0"}));

  for (const std::string &said : std::vector<std::string>{
           "info Tarnwick: Product hash from the device tree: SHA-1 of \"raspberrypi,4-model-b\"\n",
           "info Tarnwick: Platform is e70cd9e91fdb668b181d1b32ee1f606159c413b6\n",
           "info Tarnwick: Bluetooth speed from max-speed of the device tree's /soc/serial@7e201000/bluetooth\n",
           "info Tarnwick: Using firmware " + root.path() + "/lib/firmware/brcm/BCM4345C0.hcd from the firmware folder\n",
       })
    EXPECT_NE(logged.find(said), std::string::npos) << said << logged;
}

// Without the file the boot stops at the download with one line naming the file and the folder.
TEST_F(RaspberryPi4, BootWithoutTheFileSaysWhatToInstall) {
  if (!ready) return;
  testsupport::RunResult r = boot();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No firmware for this board: install BCM4345C0.hcd (or BCM4345C0.raspberrypi,4-model-b.hcd) in " +
                       root.path() + "/lib/firmware/brcm\nbcm returned -1\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sim.snapshot().values["firmware"].empty());
}
