// SPDX-License-Identifier: Apache-2.0
// bcm options that depend on the board: the default download, -v and -m on the sample board.
#include <gtest/gtest.h>

#include "base/log.h"
#include "bcm/hcd.h"
#include "broadcom_sim.h"
#include "hcd_fixtures.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "support/sleep_recorder.h"

using namespace bcmtest;

namespace {

constexpr const char *kFenwickHash = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";
constexpr const char *kFenwickMurataFile = "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd";

std::string board_json(const char *vendor, bool internal) {
  return std::string(R"({"device-info": {"product-hash": ")") + kFenwickHash + R"(", "internal-build": )" +
         (internal ? "true" : "false") + R"(}, "entries": [{"name": "KolvaBCMWLANCore", "properties": {"vendor-id": ")" +
         vendor + R"("}}]})";
}

const FirmwareEntry *fenwick_row() {
  for (int i = 0; const FirmwareEntry *row = catalogue_row(i); i++)
    if (std::string(row->file_name) == kFenwickMurataFile) return row;
  return nullptr;
}

}  // namespace

// bcm -W sends the built-in image of the board's row and records its file name.
TEST_F(BroadcomSim, DefaultDownloadSendsTheRowImage) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  registry(board_json("Murata", false));
  const FirmwareEntry *row = fenwick_row();
  ASSERT_NE(row, nullptr);
  CommandRun r = run_line("bcm -W");
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes image(row->image_data, row->image_data + row->image_length);
  EXPECT_EQ(kept("firmware"), concat(expected_packets(image)));
  EXPECT_STREQ(get_firmware_name(), kFenwickMurataFile);
  // A second download starts from the beginning of the image again.
  EXPECT_EQ(run_line("bcm -W").status, 0);
  EXPECT_EQ(kept("firmware"), concat(expected_packets(image)));
}

// Without a catalogue row the default download fails after Download Minidriver.
TEST_F(BroadcomSim, DefaultDownloadWithoutARow) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  log_capture_begin();
  CommandRun r = run_line("bcm -W");
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(log.find("error Tarnwick: HCD file corrupt!\n"), std::string::npos) << log;
  EXPECT_EQ(commands_sent(), std::vector<SimBytes>{kMinidriver});
}

// On an internal build an override file for the chip replaces the built-in image, for -W and -v.
TEST_F(BroadcomSim, OverrideFirmwareOnInternalBuilds) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  registry(board_json("Murata", true));
  Bytes file = record(0xFC4C, {0x00, 0x00, 0x21, 0x00, 0x5A}, false);
  std::string path = root.path() + "/etc/tarnwick/BCM4350C5_override.hcd";
  write_bytes(path, file);
  log_capture_begin();
  CommandRun r = run_line("bcm -W");
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(log.find("error Tarnwick: Using non-default firmware " + path + "\n"), std::string::npos) << log;
  EXPECT_EQ(kept("firmware"), concat(expected_packets(file)));
  EXPECT_EQ(std::string(get_firmware_name()), path);
  r = run_line("bcm -v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File firmware is " + path + "\n");
}

// -v names the boot script's files, the default firmware and the chip.
TEST_F(BroadcomSim, WhichFirmware) {
  registry(board_json("Murata", false));
  root.write(std::string("etc/tarnwick/") + kFenwickHash + ".boot.script",
             "device -D\nbcm -w /x/a.hcd\n  bcm -w /x/b.hcd\nbcm -w /\nbcm -w /y\nbcm -w /x/long/path.hcd\r\n");
  CommandRun r = run_line("bcm -v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("File firmware is /x/a.hcd\nFile firmware is /y\nFile firmware is /x/long/path.hcd\nDefault firmware is ") +
                       kFenwickMurataFile + "\nChipset is BCM4350C5\n");
}

// -v on a board the catalogue does not know says so plainly.
TEST_F(BroadcomSim, WhichFirmwareWithoutARow) {
  CommandRun r = run_line("bcm -v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Default firmware is (none)\nChipset is BCM4350C5\n");
}

// -m compares the module manufacturer with a decimal code.
TEST_F(BroadcomSim, ManufacturerTest) {
  struct Case {
    const char *vendor;  // null: no WLAN entry
    const char *line;
    int status;
  };
  const Case cases[] = {
      {"Murata", "bcm -m 1836413537", 1},
      {"Murata", "bcm -m 0x6D757261", 0},
      {"Murata", "bcm -m 12", 0},
      {"murata", "bcm -m 0", 0},
      {"USI", "bcm -m 544568169", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.line);
    identify_clear_caches();
    registry(board_json(c.vendor, false));
    CommandRun r = run_line(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.status ? "bcm returned 1\n" : "");
    EXPECT_TRUE(commands_sent().empty());
  }
}
