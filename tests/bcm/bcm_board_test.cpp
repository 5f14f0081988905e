// SPDX-License-Identifier: Apache-2.0
// bcm options that depend on the board: the default download, -v and -m on the sample board.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "bcm/hcd.h"
#include "broadcom_sim.h"
#include "hcd_fixtures.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "shell/process_state.h"
#include "support/process.h"
#include "transport/transport.h"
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
                       kFenwickMurataFile + "\nDefault firmware is a stand-in, not firmware\nChipset is BCM4350C5\n");
}

// -v with no device open: the controller cannot be identified, and each lookup that needs the
// chip says so, the platform's two catalogue lookups only when the board has a product hash.
TEST_F(BroadcomSim, WhichFirmwareWithNoDeviceOpen) {
  const std::string not_open = "Device not open yet, use 'device' to open it.\n";
  struct Case {
    const char *what;
    bool hash;
    int messages;
    const char *out;
  };
  const Case cases[] = {
      {"a board with a row", true, 4,
       "Default firmware is BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd\n"
       "Default firmware is a stand-in, not firmware\nChipset is (none)\n"},
      {"no product hash", false, 2, "Default firmware is (none)\nChipset is (none)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    process_state_reset();
    if (c.hash) registry(board_json("Murata", false));
    else registry(R"({"entries": [{"name": "KolvaBCMWLANCore", "properties": {"vendor-id": "Murata"}}]})");
    transport.ops.close(transport.handle);
    transport_reset();
    CommandRun r = run_line("bcm -v");
    EXPECT_EQ(r.status, 0);
    std::string expected_err;
    for (int i = 0; i < c.messages; i++) expected_err += not_open;
    EXPECT_EQ(r.err, expected_err);
    EXPECT_EQ(r.out, c.out);
  }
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

// A built-in stand-in goes to no controller unless asked for: one line says what to install, nothing is sent.
TEST_F(BroadcomSim, StandInIsRefusedUnlessAskedFor) {
  testsupport::SleepRecorder sleeps;
  registry(board_json("Murata", false));
  testsupport::ScopedEnv env({}, {"TARNWICK_STANDIN_FIRMWARE", "TARNWICK_FIRMWARE_FOLDER"});
  const std::string hint = "No firmware for this board: install BCM4350C5.hcd in " + root.path() +
                           "/lib/firmware/brcm; the built-in " + kFenwickMurataFile +
                           " is a stand-in, sent only to a simulator with TARNWICK_STANDIN_FIRMWARE=1";
  log_capture_begin();
  CommandRun r = run_line("bcm -W");
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, hint + "\nbcm returned -1\n");
  EXPECT_NE(log.find("error Tarnwick: " + hint + "\n"), std::string::npos) << log;
  EXPECT_TRUE(commands_sent().empty());
  EXPECT_STREQ(get_firmware_name(), "");

  // Only "1" asks for it.
  testsupport::ScopedEnv other({{"TARNWICK_STANDIN_FIRMWARE", "yes"}}, {});
  EXPECT_EQ(run_line("bcm -W").status, -1);
  EXPECT_TRUE(commands_sent().empty());
}

// The firmware folder's file comes first: the board's own name, then the chip's; -v names it.
TEST_F(BroadcomSim, FirmwareFolderFileComesFirst) {
  testsupport::SleepRecorder sleeps;
  registry(board_json("Murata", false));
  testsupport::ScopedEnv env({{"TARNWICK_FIRMWARE_FOLDER", "/fw"}}, {"TARNWICK_STANDIN_FIRMWARE"});
  root.write("sys/firmware/devicetree/base/compatible", std::string("vendor,fenwick\0vendor,soc\0", 26));
  Bytes chip_file = record(0xFC4C, {0x00, 0x00, 0x21, 0x00, 0x11}, false);
  Bytes board_file = record(0xFC4C, {0x00, 0x00, 0x21, 0x00, 0x22}, false);
  root.make_dir("fw");
  std::string chip_path = write_bytes(root.path() + "/fw/BCM4350C5.hcd", chip_file);
  struct Case {
    const char *name;
    bool with_board_file;
    std::string path;
    Bytes sent;
  };
  for (const Case &c : {Case{"chip's name", false, chip_path, chip_file},
                        Case{"board's name first", true, root.path() + "/fw/BCM4350C5.vendor,fenwick.hcd", board_file}}) {
    SCOPED_TRACE(c.name);
    if (c.with_board_file) write_bytes(c.path, board_file);
    sim.clear_record();
    log_capture_begin();
    CommandRun r = run_line("bcm -W");
    std::string log = log_capture_end();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept("firmware"), concat(expected_packets(c.sent)));
    EXPECT_EQ(std::string(get_firmware_name()), c.path);
    EXPECT_NE(log.find("info Tarnwick: Using firmware " + c.path + " from the firmware folder\n"), std::string::npos)
        << log;
    r = run_line("bcm -v");
    EXPECT_EQ(r.out, "File firmware is " + c.path + "\nDefault firmware is " + kFenwickMurataFile +
                         "\nDefault firmware is a stand-in, not firmware\nChipset is BCM4350C5\n");
  }
}

// The folder is searched by the kernel's names in its order: the chip's name with the board (the root's
// compatible, '/' made '-'), the chip's name, then the generic BCM names with and without the board.
TEST_F(BroadcomSim, FirmwareFolderNamesInTheKernelsOrder) {
  testsupport::SleepRecorder sleeps;
  registry(board_json("Murata", false));
  testsupport::ScopedEnv env({{"TARNWICK_FIRMWARE_FOLDER", "/fw"}}, {"TARNWICK_STANDIN_FIRMWARE"});
  root.write("sys/firmware/devicetree/base/compatible", std::string("vendor,fen/wick\0vendor,soc\0", 26));
  root.make_dir("fw");
  const std::string names[] = {"BCM4350C5.vendor,fen-wick.hcd", "BCM4350C5.hcd", "BCM.vendor,fen-wick.hcd", "BCM.hcd"};
  // From the last name to the first, each written beside the later ones: the newest is the one taken.
  for (int k = 3; k >= 0; k--) {
    SCOPED_TRACE(names[k]);
    Bytes file = record(0xFC4C, {0x00, 0x00, 0x21, 0x00, static_cast<uint8_t>(0x30 + k)}, false);
    std::string path = write_bytes(root.path() + "/fw/" + names[k], file);
    sim.clear_record();
    log_capture_begin();
    CommandRun r = run_line("bcm -W");
    std::string log = log_capture_end();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept("firmware"), concat(expected_packets(file)));
    EXPECT_NE(log.find("info Tarnwick: Using firmware " + path + " from the firmware folder\n"), std::string::npos)
        << log;
  }
  // None there: the hint names the chip's own files, with the board's name as the kernel makes it.
  std::filesystem::remove_all(root.path() + "/fw");
  CommandRun r = run_line("bcm -W");
  EXPECT_NE(r.err.find("No firmware for this board: install BCM4350C5.hcd (or BCM4350C5.vendor,fen-wick.hcd) in " +
                       root.path() + "/fw"),
            std::string::npos)
      << r.err;
}

// bcm -p takes the PCM interface of the board's tree (brcm,bt-pcm-int-params) and keeps routing over PCM.
TEST_F(BroadcomSim, PcmParametersFromTheTree) {
  root.write("sys/firmware/devicetree/base/serial@70006300/bluetooth/compatible", std::string("brcm,bcm4354-bt\0", 16));
  root.write("sys/firmware/devicetree/base/serial@70006300/bluetooth/brcm,bt-pcm-int-params",
             std::string("\x01\x02\x00\x01\x01", 5));
  CommandRun r = run_line("bcm -p");
  EXPECT_EQ(r.status, 0);
  std::vector<SimBytes> sent = commands_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (SimBytes{0x01, 0x1C, 0xFC, 0x05, 0x00, 0x02, 0x00, 0x01, 0x01}));
}

// bcm -A with the tree's local-bd-address: the binding stores it least significant byte first, as the command sends it.
TEST_F(BroadcomSim, AddressFromTheTreesBindingProperty) {
  root.write("sys/firmware/devicetree/base/serial@0/bluetooth/compatible", std::string("brcm,bcm43438-bt\0", 17));
  root.write("sys/firmware/devicetree/base/serial@0/bluetooth/local-bd-address", std::string("\x66\x55\x44\x33\x22\x11", 6));
  CommandRun r = run_line("bcm -A");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<SimBytes> sent = {{0x01, 0x01, 0xFC, 0x06, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};
  EXPECT_EQ(commands_sent(), sent);
  SimState s = sim.snapshot();
  EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6), (SimBytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}
