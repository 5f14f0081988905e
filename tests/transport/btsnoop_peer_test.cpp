// SPDX-License-Identifier: Apache-2.0
// Traces of a download and of "-F boot" open in btmon and tshark and hold the packets the controller saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bcm/hcd_fixtures.h"
#include "identify/catalogue.h"
#include "sim/sim.h"
#include "support/btsnoop_file.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/sample_board.h"

namespace {

constexpr uint16_t kWriteRam = 0xFC4C;
constexpr uint16_t kLaunchRam = 0xFC4E;

size_t count_lines_with(const std::string &text, const std::string &needle) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

size_t count_opcode(const std::vector<bcmtest::Bytes> &packets, uint16_t opcode) {
  size_t n = 0;
  for (const bcmtest::Bytes &p : packets)
    if (p.size() >= 3 && p[0] == 0x01 && (p[1] | p[2] << 8) == opcode) n++;
  return n;
}

class TracePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("btmon", "bluez");
    REQUIRE_PROGRAM("tshark", "tshark");
    btmon = testsupport::find_program("btmon");
    tshark = testsupport::find_program("tshark");
    trace = root.path() + "/trace.snoop";
  }

  // The program's sleeps only pace the controller, and the simulator needs none.
  testsupport::RunResult run(const std::vector<std::string> &args) {
    testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()},
                                            {"BT_UART", sim.path()},
                                            {"TARNWICK_BTSNOOP", trace}},
                                    .unset_env = {"BT_BAUDRATE"}};
    options.env.merge(sleeps.env());
    return testsupport::run_tarnwick(args, options);
  }

  // The trace's sent records are the packets the controller received, byte for byte,
  // and both peers read the whole file and find the download in it.
  void check_trace(const std::vector<bcmtest::Bytes> &records) {
    testsupport::SnoopFile file = testsupport::read_snoop(trace);
    ASSERT_TRUE(file.valid);
    std::vector<SimBytes> sent, on_wire;
    for (const testsupport::SnoopRecord &r : file.records)
      if (!r.received()) sent.push_back(r.bytes);
    for (const SimPacket &p : sim.packets()) on_wire.push_back(p.bytes);
    EXPECT_EQ(sent, on_wire);

    size_t write_ram = count_opcode(records, kWriteRam);
    ASSERT_GT(write_ram, 0u);

    std::string shown = testsupport::program_output("btmon", {"-r", trace});
    EXPECT_EQ(count_lines_with(shown, "< HCI Command:"), sent.size());
    EXPECT_EQ(count_lines_with(shown, "< HCI Command: Broadcom Write RAM (0x3f|0x004c)"), write_ram);
    EXPECT_EQ(count_lines_with(shown, "< HCI Command: Broadcom Launch RAM (0x3f|0x004e)"), 1u);
    EXPECT_EQ(count_lines_with(shown, "> HCI Event: Command Complete (0x0e)"), file.records.size() - sent.size());

    std::string frames = testsupport::program_output(
        "tshark", {"-r", trace, "-T", "fields", "-e", "hci_h4.direction", "-e", "bthci_cmd.opcode"});
    EXPECT_EQ(count_lines_with(frames, ""), file.records.size());
    EXPECT_EQ(count_lines_with(frames, "0x00\t0xfc4c"), write_ram);
    EXPECT_EQ(count_lines_with(frames, "0x00\t0xfc4e"), 1u);
  }

  testsupport::TempDir root;
  testsupport::SkippedSleeps sleeps;
  Sim sim{"broadcom"};
  std::string btmon, tshark, trace;
};

}  // namespace

// A file download with bcm -w: every record and its Command Complete are in the trace.
TEST_F(TracePeers, DownloadOfAFile) {
  ASSERT_EQ(sim.start(), 0);
  // A real file where the shared fixtures are at hand, else a built-in image written out.
  std::string file = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  if (!testsupport::file_exists(file) && !testsupport::fixtures_required()) {
    const FirmwareEntry *row = catalogue_row(0);
    ASSERT_NE(row, nullptr);
    file = bcmtest::write_bytes(root.path() + "/image.hcd",
                                bcmtest::Bytes(row->image_data, row->image_data + row->image_length));
  }
  auto r = run({"-c", "device -d " + sim.path() + "\nbcm -w " + file});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  check_trace(bcmtest::expected_packets(bcmtest::load_bytes(file)));
}

// "-F boot" on the sample board: the whole bring-up is in the trace.
TEST_F(TracePeers, BootSequence) {
  REQUIRE_SAMPLE_BOARD();
  ASSERT_TRUE(testsupport::copy_sample_board(root));
  testsupport::make_sample_controller(sim);
  ASSERT_EQ(sim.start(), 0);
  auto r = run({"-F", "boot"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  const FirmwareEntry *row = testsupport::sample_board_row();
  ASSERT_NE(row, nullptr);
  check_trace(bcmtest::expected_packets(bcmtest::Bytes(row->image_data, row->image_data + row->image_length)));
}

// A trace that ends in a cut event opens in both peers; the cut record is as long as what arrived.
TEST_F(TracePeers, CutEventStaysReadable) {
  testsupport::cut_reset_reply(sim, 4);
  ASSERT_EQ(sim.start(), 0);
  run({"-c", "device -d " + sim.path() + "\nhci reset"});
  testsupport::SnoopFile file = testsupport::read_snoop(trace);
  ASSERT_TRUE(file.valid);
  ASSERT_FALSE(file.records.empty());
  EXPECT_EQ(file.records.back().bytes, (SimBytes{0x04, 0x0E, 0x04, 0x01}));

  std::string shown = testsupport::program_output("btmon", {"-r", trace});
  EXPECT_EQ(count_lines_with(shown, "< HCI Command: Reset (0x03|0x0003)"), 1u) << shown;
  EXPECT_EQ(count_lines_with(shown, "> HCI Event: Command Complete (0x0e) plen 4"), 1u) << shown;
  std::string frames = testsupport::program_output("tshark", {"-r", trace, "-T", "fields", "-e", "frame.len",
                                                            "-e", "_ws.malformed"});
  EXPECT_EQ(count_lines_with(frames, ""), file.records.size());
  // tshark shows what the record is: an event that ends before its parameters.
  EXPECT_EQ(count_lines_with(frames, "4\t[Malformed Packet: HCI_EVT]"), 1u) << frames;
}
