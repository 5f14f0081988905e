// SPDX-License-Identifier: Apache-2.0
// "-F" runs the platform's built-in script against the simulator, line by line, to its effects on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bcm/hcd_fixtures.h"
#include "identify/catalogue.h"
#include "sim/sim.h"
#include "support/in_process.h"
#include "support/process.h"
#include "support/sample_board.h"

namespace {

// What a run of "-F boot" showed: the status and streams, and the log it wrote.
struct BootRun {
  testsupport::RunResult result;
  std::string log;
  std::vector<uint64_t> sleeps;  // in microseconds, recorded instead of slept
};

// Runs "-F boot" on a private root against the simulator's terminal.
using BootRunner = BootRun (*)(const testsupport::TempDir &root, const Sim &sim);

testsupport::RunOptions boot_options(const testsupport::TempDir &root, const Sim &sim) {
  return {.env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}}, .unset_env = {"BT_BAUDRATE"}};
}

// Through the real binary, its log in a TARNWICK_LOG file.
BootRun boot_through_the_binary(const testsupport::TempDir &root, const Sim &sim) {
  testsupport::RunOptions options = boot_options(root, sim);
  std::string log = root.path() + "/log.txt";
  options.env["TARNWICK_LOG"] = log;
  testsupport::SkippedSleeps sleeps;
  options.env.merge(sleeps.env());
  testsupport::RunResult r = testsupport::run_tarnwick({"-F", "boot"}, options);
  return {r, testsupport::read_file(log), sleeps.slept()};
}

// Through tarnwick_main in this process, the waits recorded instead of slept.
BootRun boot_in_process(const testsupport::TempDir &root, const Sim &sim) {
  testsupport::InProcessRun r = testsupport::run_tarnwick_in_process({"-F", "boot"}, boot_options(root, sim));
  return {r.result, r.log, r.sleeps};
}

struct Board {
  const char *label;
  char variant;
  const char *product_hash;
  const char *image_file;
  uint16_t lmp_subversion;
};

void PrintTo(const Board &board, std::ostream *os) { *os << board.label; }

// One board per boot variant; each row is for the vendor "MUR" ("Murata").
const Board kBoards[] = {
    {"A_nettlecombe", 'A', "0ad15e45a9fb4c4a052ad254de56e6d548b819c4",
     "BCM4334B1_4.9.124.1645_nettlecombe_OS_MUR_20141103.hcd", 0x410D},
    {"B_fenwick", 'B', "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313",
     "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd", 0x6607},
    {"C_selby", 'C', "1f97182bf29181b6ad2f970aa66f4b00bbc2d9ba",
     "BCM43452A2_6.1.654.1519_selby_OS_MUR_20150911.hcd", 0x6206},
    {"D_lanyon", 'D', "3972a29f281f45bfe06bfa2fc34ff1958b3dd3b3",
     "BCM4355C0_8.4.764.1515_lanyon_OS_MUR_STC_20161117.hcd", 0x6103},
};

// Opcodes the controller sees for each variant, runs of one opcode counted once.
std::vector<uint16_t> expected_opcodes(char variant) {
  std::vector<uint16_t> ops = {0x0C03, 0xFC18, 0xFC2E, 0xFC4C, 0xFC4E, 0xFC18};
  if (variant == 'C') ops.push_back(0x0C03);
  ops.insert(ops.end(), {0xFC01, 0x0C13});
  if (variant == 'B' || variant == 'C') ops.insert(ops.end(), {0xFD18, 0xFD1E});
  if (variant == 'D') ops.insert(ops.end(), {0xFD97, 0xFD98});
  ops.push_back(0xFC27);
  return ops;
}

const FirmwareEntry *row_with_file(const std::string &file) {
  for (int i = 0; const FirmwareEntry *row = catalogue_row(i); i++)
    if (file == row->file_name) return row;
  return nullptr;
}

std::string sample_board() { return testsupport::sample_board_dir(); }

// A private root holding the sample board's registry with another product hash.
void make_board(const testsupport::TempDir &root, const char *product_hash) {
  std::filesystem::copy(sample_board(), root.path(), std::filesystem::copy_options::recursive);
  root.write("etc/tarnwick/registry/00-device-info.json",
             std::string("{ \"device-info\": { \"product-hash\": \"") + product_hash +
                 "\", \"internal-build\": false } }\n");
}

class BootVariant : public ::testing::TestWithParam<Board> {};

}  // namespace

namespace {

// A full "-F boot" of the board's variant reaches the controller line by line and ends with status 0.
void check_full_boot(const Board &board, BootRunner boot) {
  REQUIRE_SAMPLE_BOARD();
  testsupport::TempDir root;
  make_board(root, board.product_hash);
  const FirmwareEntry *row = row_with_file(board.image_file);
  ASSERT_NE(row, nullptr);
  // Copied now: a run in this process starts from a fresh catalogue, which frees this row.
  const bcmtest::Bytes image(row->image_data, row->image_data + row->image_length);

  Sim sim("broadcom");
  sim.modify([&](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = board.lmp_subversion;
  });
  ASSERT_EQ(sim.start(), 0);
  BootRun run = boot(root, sim);
  const testsupport::RunResult &r = run.result;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run.sleeps, testsupport::kBootWaitsUs);
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Setting speed to 115200"), std::string::npos) << r.out;

  std::vector<uint16_t> order;
  for (uint16_t op : sim.commands())
    if (op != 0x1001 && (order.empty() || order.back() != op)) order.push_back(op);
  EXPECT_EQ(order, expected_opcodes(board.variant));

  // The first speed change: the board's 3000000, or the fixed 1500000 of variant D.
  SimBytes first_speed;
  for (const SimPacket &p : sim.packets())
    if (p.kind == SimPacketKind::Command && p.opcode() == 0xFC18) {
      first_speed = p.params();
      break;
    }
  SimBytes wanted = board.variant == 'D' ? SimBytes{0, 0, 0x60, 0xE3, 0x16, 0} : SimBytes{0, 0, 0xC0, 0xC6, 0x2D, 0};
  EXPECT_EQ(first_speed, wanted);

  SimBytes firmware;
  for (const bcmtest::Bytes &p : bcmtest::expected_packets(image)) firmware.insert(firmware.end(), p.begin(), p.end());
  SimState s = sim.snapshot();
  EXPECT_EQ(s.values["firmware"], firmware);
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(s.resets, board.variant == 'C' ? 2 : 1);
  sim.stop();
}

}  // namespace

TEST_P(BootVariant, FullBootReachesTheController) { check_full_boot(GetParam(), boot_in_process); }

// The same boot through the real binary, for one variant: what a board's start-up runs.
TEST(BootThroughTheBinary, FullBootReachesTheController) { check_full_boot(kBoards[1], boot_through_the_binary); }

namespace {

// The speeds of the command packets in the order they changed.
std::vector<uint32_t> speed_steps(const std::vector<SimPacket> &packets) {
  std::vector<uint32_t> steps;
  for (const SimPacket &p : packets)
    if (p.kind == SimPacketKind::Command && (steps.empty() || steps.back() != p.speed)) steps.push_back(p.speed);
  return steps;
}

}  // namespace

// On a line that keeps the pace of its speeds, every speed change of the boot
// waits for the bytes in flight: no byte lands at another speed than it was
// sent at, and the commands go out at 115200, the board's speed, 115200 again
// after the patch restarted the controller, and the board's speed.
TEST_P(BootVariant, FullBootOnTheWireRacesNoSpeedChange) {
  const Board &board = GetParam();
  if (!std::filesystem::exists(sample_board())) GTEST_SKIP() << "no sample board";
  testsupport::TempDir root;
  make_board(root, board.product_hash);
  Sim sim("broadcom");
  sim.modify([&](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = board.lmp_subversion;
  });
  sim.set_wire({});
  ASSERT_EQ(sim.start(), 0);
  // A wait limit, so that an answer lost to a race fails the boot instead of hanging it.
  testsupport::RunOptions options = boot_options(root, sim);
  options.env["TARNWICK_WAIT_MS"] = "10000";
  testsupport::InProcessRun in = testsupport::run_tarnwick_in_process({"-F", "boot"}, options);
  BootRun run = {in.result, in.log, in.sleeps};
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err.find("returned"), std::string::npos) << run.result.err;
  SimWireTotals totals = sim.wire_totals();
  EXPECT_EQ(totals.corrupted_to_controller, 0u);
  EXPECT_EQ(totals.corrupted_to_host, 0u);
  // Variant D downloads at a fixed 1500000; "bcm -B" takes the board's 3000000.
  std::vector<uint32_t> board_speeds = {board.variant == 'D' ? 1500000u : 3000000u, 3000000u};
  std::vector<SimPacket> packets = sim.packets();
  EXPECT_EQ(speed_steps(packets), (std::vector<uint32_t>{115200, board_speeds[0], 115200, board_speeds[1]}));
  for (const SimPacket &p : packets) EXPECT_NE(p.kind, SimPacketKind::Noise);
  EXPECT_EQ(sim.commands().back(), 0xFC27);
  EXPECT_EQ(sim.controller_speed(), board_speeds[1]);
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Variants, BootVariant, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board> &info) { return std::string(info.param.label); });

namespace {

// A board whose calibration data the controller's row rejects.
struct RejectedCalibration {
  const char *label;
  const char *product_hash;
  uint16_t lmp_subversion;
  const char *properties;  // the bluetooth node's calibration properties
  size_t velmar_length;    // bytes of cal/velmar.bin, 0 for none
  std::string tx_ext;      // bytes of cal/tx-ext.bin, empty for none
  const char *rejection;   // the log line that says so
  std::vector<uint16_t> after_calibration;  // opcodes sent after bcm -Q
};

void PrintTo(const RejectedCalibration &c, std::ostream *os) { *os << c.label; }

// Extended TX data of 320 bytes whose count says 32 records: too short for them.
std::string short_extended_tx() {
  std::string data(320, '\x11');
  data.replace(8, 4, std::string("\x20\0\0\0", 4));
  return data;
}

const RejectedCalibration kRejectedCalibrations[] = {
    {"BCM4355C0_velmar_of_257_chunks", "3972a29f281f45bfe06bfa2fc34ff1958b3dd3b3", 0x6103,
     R"("bluetooth-velmar-calibration": {"file": "cal/velmar.bin"})", 256 * 230 + 1, "",
     "error Tarnwick: Velmar cal data too large: 58881 bytes, at most 58880\n", {0xFD98, 0xFC27}},
    {"BCM4355B3_short_extended_tx", "cbf683ee996ab32c6132b90139de3d5fa4d4f1a7", 0x430A,
     R"("bluetooth-tx-calibration-ext": {"file": "cal/tx-ext.bin"},
        "bluetooth-rx-calibration": {"file": "cal/rx.bin"})", 0, short_extended_tx(),
     "error Tarnwick: Extended TX calibration data too short: 320 bytes, 1356 needed\n", {0xFC27}},
};

class BootWithRejectedCalibration : public ::testing::TestWithParam<RejectedCalibration> {};

}  // namespace

// Calibration data the chip rejects are logged, and the boot still runs to its last line.
TEST_P(BootWithRejectedCalibration, RunsThroughToQuit) {
  const RejectedCalibration &c = GetParam();
  REQUIRE_SAMPLE_BOARD();
  testsupport::TempDir root;
  make_board(root, c.product_hash);
  root.write("etc/tarnwick/registry/10-board.json",
             std::string(R"({"entries": [{"name": "bluetooth", "properties": {
                 "transport-speed": {"u32": 3000000}, "local-mac-address": {"hex": "02:46:57:4b:00:01"}, )") +
                 c.properties + "}}]}\n");
  if (c.velmar_length) root.write("etc/tarnwick/registry/cal/velmar.bin", std::string(c.velmar_length, '\x5A'));
  if (!c.tx_ext.empty()) root.write("etc/tarnwick/registry/cal/tx-ext.bin", c.tx_ext);

  Sim sim("broadcom");
  sim.modify([&](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = c.lmp_subversion;
  });
  ASSERT_EQ(sim.start(), 0);
  BootRun run = boot_in_process(root, sim);
  const testsupport::RunResult &r = run.result;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  EXPECT_NE(run.log.find(c.rejection), std::string::npos) << run.log;

  // Nothing of the rejected data went out; the lines after bcm -Q did.
  std::vector<uint16_t> ops = sim.commands();
  auto name_at = std::find(ops.begin(), ops.end(), 0x0C13);
  ASSERT_NE(name_at, ops.end());
  std::vector<uint16_t> after;
  for (auto it = name_at + 1; it != ops.end(); ++it)
    if (*it != 0x1001) after.push_back(*it);
  EXPECT_EQ(after, c.after_calibration);
  EXPECT_EQ(sim.snapshot().values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Chips, BootWithRejectedCalibration, ::testing::ValuesIn(kRejectedCalibrations),
                         [](const ::testing::TestParamInfo<RejectedCalibration> &info) {
                           return std::string(info.param.label);
                         });

namespace {

class SequenceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SAMPLE_BOARD();
    std::filesystem::copy(sample_board(), root.path(), std::filesystem::copy_options::recursive);
    sim.modify([](SimState &s) {
      s.manufacturer = 15;
      s.lmp_subversion = 0x6607;
    });
    ASSERT_EQ(sim.start(), 0);
  }
  // In this process, the waits recorded; log() is what the run logged.
  testsupport::RunResult run(const std::vector<std::string> &args) {
    testsupport::InProcessRun r = testsupport::run_tarnwick_in_process(args, boot_options(root, sim));
    log_ = r.log;
    return r.result;
  }
  const std::string &log() const { return log_; }
  void internal_build(const char *identifier) {
    root.write("etc/tarnwick/registry/00-device-info.json",
               std::string("{ \"device-info\": { \"product-hash\": \"") + kFenwick +
                   "\", \"internal-build\": true" +
                   (identifier ? std::string(", \"device-identifier\": \"") + identifier + "\"" : "") + " } }\n");
  }

  static constexpr const char *kFenwick = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";
  testsupport::TempDir root;
  Sim sim{"broadcom"};
  std::string log_;
};

}  // namespace

// "-F init" runs only "quit": nothing reaches the controller and the process ends with 0. With no device
// open the platform's keys have no chip, and finding them asks no controller and tells nobody to open one.
TEST_F(SequenceRun, InitRunsOnlyQuit) {
  testsupport::RunResult r = run({"-F", "init"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sim.packets().empty());
}

// "-F deepsleep" opens the device at the board's speed, resets it and sets the sleep mode.
TEST_F(SequenceRun, DeepSleepSetsTheSleepMode) {
  testsupport::RunResult r = run({"-F", "deepsleep"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  std::vector<uint16_t> ops;
  for (uint16_t op : sim.commands())
    if (op != 0x1001) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<uint16_t>{0x0C03, 0xFC27}));
  EXPECT_EQ(sim.snapshot().values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
}

// A failing "bcm -W" stops the boot: no later line reaches the controller.
TEST_F(SequenceRun, BootStopsAtAFailingDownload) {
  SimRule rule;
  rule.opcode = 0xFC2E;
  rule.action = SimAction::Status;
  rule.status = 0x0C;
  sim.add_rule(rule);
  testsupport::RunResult r = run({"-F", "boot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("bcm returned "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Setting speed to 115200"), std::string::npos) << r.out;
  std::vector<uint16_t> ops;
  for (uint16_t op : sim.commands())
    if (op != 0x1001 && (ops.empty() || ops.back() != op)) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<uint16_t>{0x0C03, 0xFC18, 0xFC2E}));
  EXPECT_NE(log().find("*** Command failed!"), std::string::npos) << log();
}

// On an internal build an alternate script file replaces the built-in one and every line of it runs.
TEST_F(SequenceRun, InternalBuildRunsAlternateScriptFiles) {
  struct Case {
    const char *label;
    const char *identifier;  // device identifier in the registry, or none
    const char *file;        // alternate file written under etc/tarnwick/
    bool announced;          // "Using alternate script" logged
  };
  const Case cases[] = {
      {"by identifier", "FWK0001", "FWK0001.boot.script", true},
      {"by product hash", nullptr, "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313.boot.script", false},
      {"identifier without file falls back to the hash", "FWK0002",
       "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313.boot.script", false},
      {"identifier naming another directory is passed over", "../FWK0001",
       "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313.boot.script", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root.path() + "/etc/tarnwick/alt");
    for (const auto &entry : std::filesystem::directory_iterator(root.path() + "/etc/tarnwick"))
      if (entry.path().extension() == ".script") std::filesystem::remove(entry.path());
    internal_build(c.identifier);
    std::string path = root.write(std::string("etc/tarnwick/") + c.file, "false\necho one\nnosuch\necho two\n");
    if (c.identifier && std::string(c.identifier).find('/') != std::string::npos)
      root.write("etc/FWK0001.boot.script", "echo escaped\n");
    testsupport::RunResult r = run({"-F", "boot"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "false returned 1\n one\nnosuch - unknown command.\n two\n");
    EXPECT_EQ(log().find("Using alternate script " + path) != std::string::npos, c.announced) << log();
    EXPECT_TRUE(sim.packets().empty());
  }
}

// A script file named like an alternate one is ignored outside internal builds.
TEST_F(SequenceRun, AlternateScriptIgnoredOutsideInternalBuilds) {
  root.write(std::string("etc/tarnwick/") + kFenwick + ".init.script", "echo alternate\n");
  root.write("etc/tarnwick/FWK0001.init.script", "echo alternate\n");
  testsupport::RunResult r = run({"-F", "init"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("alternate"), std::string::npos) << r.err;
}

// Through the binary, a board's built-in stand-in is not sent unless TARNWICK_STANDIN_FIRMWARE=1 asks for it.
TEST(BootThroughTheBinary, StandInIsRefused) {
  if (!std::filesystem::exists(sample_board())) GTEST_SKIP() << "no sample board";
  const Board &board = kBoards[1];
  testsupport::TempDir root;
  make_board(root, board.product_hash);
  Sim sim("broadcom");
  sim.modify([&](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = board.lmp_subversion;
  });
  ASSERT_EQ(sim.start(), 0);
  testsupport::RunOptions options = boot_options(root, sim);
  options.unset_env.push_back("TARNWICK_STANDIN_FIRMWARE");
  options.env["TARNWICK_STRICT"] = "1";
  testsupport::SkippedSleeps sleeps;
  options.env.merge(sleeps.env());
  testsupport::RunResult r = testsupport::run_tarnwick({"-F", "boot"}, options);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(std::string("No firmware for this board: install BCM4350C5.hcd in ") + root.path() +
                       "/lib/firmware/brcm; the built-in " + board.image_file +
                       " is a stand-in, sent only to a simulator with TARNWICK_STANDIN_FIRMWARE=1\nbcm returned -1\n"),
            std::string::npos)
      << r.err;
  // Nothing of the download reached the controller, not even Download Minidriver.
  std::vector<uint16_t> sent = sim.commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0xFC2E), 0);
  EXPECT_TRUE(sim.snapshot().values["firmware"].empty());
  sim.stop();
}
