// SPDX-License-Identifier: Apache-2.0
// The whole Broadcom bring-up by hand, through the binary, against the simulator on the sample board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "hcd_fixtures.h"
#include "identify/catalogue.h"
#include "platform/devicetree.h"
#include "sim/sim.h"
#include "support/process.h"
#include "support/sample_board.h"

using namespace bcmtest;

namespace {

// These are the twelve parameter bytes of the sleep command as text; the sleep_mode check at the
// end repeats them as numbers, so the two lists must change together.
constexpr const char *kSleepList = "0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01";

// Walks the catalogue by index until catalogue_row answers null, so an unknown name gives null
// after a full pass.
const FirmwareEntry *row_with_file(const std::string &file) {
  for (int i = 0; const FirmwareEntry *row = catalogue_row(i); i++)
    if (file == row->file_name) return row;
  return nullptr;
}

// Copies what a getter hands out and frees the getter's malloc buffer. A failed getter and data of
// zero length both come back empty.
SimBytes blob(int (*getter)(uint8_t **, uint16_t *)) {
  uint8_t *data = nullptr;
  uint16_t length = 0;
  if (getter(&data, &length) != 0) return {};
  SimBytes out(data, data + length);
  free(data);
  return out;
}

}  // namespace

// Every step of the boot by hand reaches the controller, which ends up with the board's firmware and settings.
TEST(BroadcomBringUp, SampleBoardByHand) {
  REQUIRE_SAMPLE_BOARD();
  std::string board = testsupport::sample_board_dir();
  testsupport::TempDir root;
  std::filesystem::copy(board, root.path(), std::filesystem::copy_options::recursive);

  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  // The host line returns to 115200 after the download and bcm -B runs again, which is why 0xFC18
  // stands twice in the expected steps.
  std::string script = root.write("bringup.script",
                                  "device -D\n"
                                  "hci reset\n"
                                  "bcm -B\n"
                                  "msleep 20\n"
                                  "bcm -W\n"
                                  "msleep 20\n"
                                  "device -s 115200\n"
                                  "bcm -B\n"
                                  "bcm -A\n"
                                  "bcm -N\n"
                                  "bcm -Q\n"
                                  "bcm -s " + std::string(kSleepList) + "\n");
  std::string log = root.path() + "/log.txt";
  testsupport::RunResult r = testsupport::run_tarnwick(
      {"-f", script}, {.env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}, {"TARNWICK_LOG", log}},
                       .unset_env = {"BT_BAUDRATE"}});
  EXPECT_EQ(r.status, 0);
  // A failing command prints "returned" with its code while the program can still exit with 0, so
  // the status alone would not show a failed step.
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;

  // The board's own values, read the way the program reads them.
  setenv("TARNWICK_ROOT", root.path().c_str(), 1);
  uint8_t address[6] = {};
  ASSERT_EQ(bt_local_address(address), 0);
  SimBytes tx = blob(bt_tx_calibration), rx = blob(bt_rx_calibration);
  unsetenv("TARNWICK_ROOT");
  const FirmwareEntry *row = row_with_file("BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd");
  ASSERT_NE(row, nullptr);
  Bytes image(row->image_data, row->image_data + row->image_length);

  SimState s = sim.snapshot();
  // expected_packets puts the type byte on records that lack it, so this compares the form on the
  // wire and not the raw image.
  EXPECT_EQ(s.values["firmware"], concat(expected_packets(image)));
  // HCI carries an address lowest byte first, the reverse of the order bt_local_address gives.
  EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6),
            (SimBytes{address[5], address[4], address[3], address[2], address[1], address[0]}));
  char host[256] = {};
  // The last byte stays zero, because gethostname need not terminate a name it cuts.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.local_name, host);
  EXPECT_EQ(s.values["tx_cal"], tx);
  EXPECT_EQ(s.values["rx_cal"], rx);
  EXPECT_TRUE(s.values["velmar"].empty());
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  // Lowest byte first this is 0x002DC6C0, or 3000000 baud.
  EXPECT_EQ(s.values["baud"], (SimBytes{0xC0, 0xC6, 0x2D, 0x00}));
  EXPECT_GE(s.resets, 1);

  // The commands came in the order of the steps.
  std::vector<uint16_t> order;
  // Runs of one opcode shrink to a single entry, so the number of calibration pieces does not
  // matter.
  for (uint16_t op : sim.commands())
    if (order.empty() || order.back() != op) order.push_back(op);
  std::vector<uint16_t> steps = {0x0C03, 0xFC18, 0xFC2E, 0xFC18, 0xFC01, 0x0C13, 0xFD18, 0xFD1E, 0xFC27};
  size_t at = 0;
  // Moves on only at the next expected opcode. Other commands may come between, but a missing or
  // misplaced step leaves the index short of nine.
  for (uint16_t op : order)
    if (at < steps.size() && op == steps[at]) at++;
  EXPECT_EQ(at, steps.size());
  sim.stop();
}
