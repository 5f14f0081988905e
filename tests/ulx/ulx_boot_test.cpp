// SPDX-License-Identifier: Apache-2.0
// Ulx init and boot against the simulator: which files are used, which bin ids decide, what runs after a download.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>

#include "base/command_runner.h"
#include "bcm/hcd.h"
#include "identify/firmware_name.h"
#include "service/bus_fixture.h"
#include "shell/interp.h"
#include "sim/sim.h"
#include "support/alarm_signal.h"
#include "support/driver_server.h"
#include "support/in_process.h"
#include "support/process.h"
#include "ulx_fixture.h"

using testsupport::run_line;
using ulxtest::concat;
using ulxtest::h4_command;
using ulxtest::kept;
using ulxtest::recorded_sleeps;

namespace {

const SimBytes kRecordA = h4_command(kSimUlxOpInitRecord, {0x01, 0x02});
const SimBytes kRecordB = h4_command(kSimUlxOpBootRecord, {0x03});
const SimBytes kLaunch = h4_command(kSimUlxOpLaunch, {});

// A three-number version answer carries the MAC bin id at return parameters 30-33.
SimUlxVersion version(uint8_t revision, uint32_t mac = 0x12345678) {
  return {.major = 1, .minor = 11, .three_numbers = true, .internal_minor = 0, .revision = revision, .mac_bin_id = mac};
}

// The log as its lines, so a case can look for one in order.
bool has_in_order(const std::string &log, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &line : lines) {
    at = log.find(line + "\n", at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

class UlxSequences : public ulxtest::UlxFixture {
 protected:
  void SetUp() override {
    ulxtest::UlxFixture::SetUp();
    setenv("BT_UART", sim.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BT_UART");
    ulxtest::UlxFixture::TearDown();
  }
  struct Outcome {
    int status;
    std::string log;
    std::string err;
  };
  Outcome run(const char *line) {
    sim.clear_record();
    log_capture_begin();
    auto r = run_line(line);
    return {r.status, log_capture_end(), r.err};
  }
  SimBytes records() { return sim.snapshot().values[kSimUlxRecordsKey]; }
  std::string etc(const char *name) { return root.path() + "/etc/tarnwick/" + name; }
};

// NUVA has no init: the platform line, the error, nothing sent, status 0.
TEST_F(UlxSequences, NuvaHasNoInit) {
  sim_ulx_set_version(sim, version(0x0F));
  put("etc/tarnwick/ulx_init.hcd", kRecordA);
  Outcome o = run("ulx -W");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.log,
            "info Tarnwick: SW version: 1.11.0, chip revision: 15, chip mode=1\n"
            "info Tarnwick: ulx_platform=2\n"
            "error Tarnwick: No init script for the platform- ulx_platform=2\n");
  EXPECT_EQ(records(), SimBytes{});
}

// A failed version query is no platform to init either.
TEST_F(UlxSequences, FailedQueryHasNoInit) {
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01});
  Outcome o = run("ulx -W");
  EXPECT_TRUE(has_in_order(o.log, {"info Tarnwick: ulx_platform=255",
                                   "error Tarnwick: No init script for the platform- ulx_platform=255"}))
      << o.log;
}

struct InitCase {
  const char *what;
  uint8_t revision;
  bool file;
  SimBytes content;
  std::vector<SimBytes> sent;
  std::vector<std::string> lines;
};

// The init file wins over the built-in image; an empty one sends nothing and is still done.
TEST_F(UlxSequences, InitFromFileOrImage) {
  const InitCase cases[] = {
      {"BGA, file", 0x20, true, concat({kRecordA, kLaunch, kRecordB}), {kRecordA, kLaunch, kRecordB},
       {"info Tarnwick: ulx_platform=1", "info Tarnwick: stat_result=0 file path=" + etc("ulx_init.hcd"),
        "info Tarnwick: Using non-default init file: " + etc("ulx_init.hcd"),
        "info Tarnwick: INIT Done! for ulx_platform=1"}},
      {"FPGA, empty file", 0x10, true, {}, {},
       {"info Tarnwick: ulx_platform=0", "info Tarnwick: INIT Done! for ulx_platform=0"}},
      {"BGA, built-in image", 0x20, false, concat({kRecordB, kRecordA}), {kRecordB, kRecordA},
       {"info Tarnwick: ulx_platform=1", "info Tarnwick: stat_result=-1 file path=" + etc("ulx_init.hcd"),
        "info Tarnwick: Using default init file", "info Tarnwick: INIT Done! for ulx_platform=1"}},
      {"BGA, a record the controller refuses", 0x20, true, concat({kRecordA, h4_command(0xFF99, {})}), {kRecordA},
       {"error Tarnwick: Command result code was hosed!",
        "error Tarnwick: INIT failed!!! for the platform- ulx_platform=1"}},
  };
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root.path() + "/etc");
    ulxtest::register_image_row(root, "ULXBGA", c.file ? SimBytes{} : c.content);
    if (c.file) put("etc/tarnwick/ulx_init.hcd", c.content);
    sim_ulx_set_version(sim, version(c.revision));
    sim.modify([](SimState &s) { s.values.erase(kSimUlxRecordsKey); });
    Outcome o = run("ulx -W");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has_in_order(o.log, c.lines)) << o.log;
    EXPECT_EQ(records(), kept(c.sent));
    if (!c.file) {
      EXPECT_STREQ(get_firmware_name(), "ULX_INIT_TEST.hcd");
    }
  }
}

// Equal bin ids skip the boot: every log line up to the skip, one settle delay, nothing downloaded.
TEST_F(UlxSequences, EqualBinIdsSkipTheBoot) {
  sim_ulx_set_version(sim, version(0x20, 0x12345678));
  put("etc/tarnwick/bin_id.ulx", SimBytes{'3', '0', '5', '4', '1', '9', '8', '9', '6', '\n'});
  put("etc/tarnwick/ulx_boot.hcd", kRecordB);
  Outcome o = run("ulx -F");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.log,
            "info Tarnwick: SW version: 1.11.0, chip revision: 32, chip mode=1\n"
            "error Tarnwick: manufacturer = 65535, ulx_platform=1\n"
            "info Tarnwick: ULX BGA chip with sw version major=1, minor=11.\n"
            "info Tarnwick: MAC bin id: 0x12345678.\n"
            "info Tarnwick: CPF bin id: 0x12345678.\n"
            "info Tarnwick: ULX BGA chip BIN_ID=12345678 equals CPF bin_id -> Skip the boot.\n");
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0xFE1F, 0x1001, 0xFE1F}));
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2000000});
}

struct BootCase {
  const char *what;
  SimUlxVersion version;
  const char *bin_id_file;  // null: no file
  bool boot_file;
  std::vector<std::string> lines;
  std::vector<unsigned> sleeps;
};

// Differing or missing bin ids boot: download, power cycle, re-open, baud, and the checks; an FPGA waits after the open.
TEST_F(UlxSequences, BootRunsWhenTheBinIdsDiffer) {
  const BootCase cases[] = {
      {"hex text reads as 0", version(0x20), "0x12345678\n", true,
       {"info Tarnwick: CPF bin id: 0x00000000.",
        "info Tarnwick: ULX BGA chip BIN_ID 12345678 differ from CPF bin_id 00000000 -> Go boot.",
        "info Tarnwick: BOOT Done! for ulx_platform=1"},
       {2000000, 3000, 50000, 50000, 50000}},
      {"FPGA waits after device -D", version(0x10), "1\n", true,
       {"info Tarnwick: ULX FPGA chip BIN_ID 12345678 differ from CPF bin_id 00000001 -> Go boot.",
        "info Tarnwick: BOOT Done! for ulx_platform=0"},
       {2000000, 3000, 50000, 50000, 2000000, 50000}},
      {"no bin id file", version(0x20), nullptr, true,
       {"error Tarnwick: Unable to open file path=" + etc("bin_id.ulx"),
        "info Tarnwick: ULX BGA chip BIN_ID 12345678 differ from CPF bin_id 00000000 -> Go boot."},
       {2000000, 3000, 50000, 50000, 50000}},
      {"an empty bin id file", version(0x20), "", true,
       {"info Tarnwick: ULX BGA chip BIN_ID 12345678 differ from CPF bin_id 00000000 -> Go boot."},
       {2000000, 3000, 50000, 50000, 50000}},
      {"no bin id in a short answer", {.major = 1, .minor = 10, .revision = 0x20, .long_answer = false},
       "0\n", true,
       {"info Tarnwick: ULX BGA chip BIN_ID 00000000 differ from CPF bin_id 00000000 -> Go boot."},
       {2000000, 3000, 50000, 50000, 50000}},
      {"no boot file still cycles", version(0x20), "7\n", false,
       {"info Tarnwick: stat_result=-1 file path=" + etc("ulx_boot.hcd"),
        "info Tarnwick: BOOT Done! for ulx_platform=1"},
       {2000000, 50000, 50000, 50000}},
  };
  for (const BootCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root.path() + "/etc");
    if (c.bin_id_file) root.dir().write("etc/tarnwick/bin_id.ulx", c.bin_id_file);
    // A launch record last could still be unread when the re-open flushes the pty.
    if (c.boot_file) put("etc/tarnwick/ulx_boot.hcd", concat({kRecordB, kLaunch, kRecordA}));
    sim_ulx_set_version(sim, c.version);
    sim.modify([](SimState &s) { s.values.erase(kSimUlxRecordsKey); });
    recorded_sleeps().clear();
    Outcome o = run("ulx -F");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has_in_order(o.log, c.lines)) << o.log;
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
    EXPECT_EQ(records(), c.boot_file ? kept({kRecordB, kLaunch, kRecordA}) : SimBytes{});
    // After the download: "ulx -B" at 2 400 000, then "hci info" and "hci cmd 0xfe1f" on the re-opened line.
    std::vector<uint16_t> commands = sim.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(std::vector<uint16_t>(commands.end() - 4, commands.end()),
              (std::vector<uint16_t>{0xFF36, 0x1001, 0x1009, 0xFE1F}));
    EXPECT_EQ(sim.snapshot().values[kSimUlxBaudKey], (SimBytes{0x00, 0x9F, 0x24, 0x00}));
    EXPECT_TRUE(transport.is_open);
  }
}

// The lines the boot runs, seen on their way to the interpreter.
std::vector<std::string> &runner_lines() {
  static std::vector<std::string> lines;
  return lines;
}

int record_and_run(const char *line, char **output) {
  runner_lines().push_back(line);
  return run_command_line(line, output);
}

// After a boot download the power cycle and re-open are command lines run through the installed
// runner, in this order, the version query's opcode written as the line has it.
TEST_F(UlxSequences, PowerCycleRunsItsLinesThroughTheRunner) {
  put("etc/tarnwick/ulx_boot.hcd", concat({kRecordB, kLaunch, kRecordA}));
  sim_ulx_set_version(sim, version(0x20));
  runner_lines().clear();
  command_runner_install(record_and_run);
  Outcome o = run("ulx -F");
  command_runner_install(run_command_line);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(runner_lines(), (std::vector<std::string>{"power off", "power on", "device -D", "ulx -B", "hci info",
                                                      "hci cmd 0xfe1f"}));
}

// NUVA logs its bin ids and then that it has no boot; a failed query names the chip "UNKNOWN".
TEST_F(UlxSequences, PlatformsWithoutABoot) {
  sim_ulx_set_version(sim, version(0x0F, 0xCAFE0001));
  Outcome nuva = run("ulx -F");
  EXPECT_TRUE(has_in_order(nuva.log, {"info Tarnwick: ULX NUVA chip with sw version major=1, minor=11.",
                                      "info Tarnwick: MAC bin id: 0xcafe0001.",
                                      "info Tarnwick: ULX NUVA chip BIN_ID cafe0001 differ from CPF bin_id 00000000 -> Go boot.",
                                      "error Tarnwick: No boot script for the platform- ulx_platform=2"}))
      << nuva.log;
  EXPECT_EQ(nuva.log.find("BOOT Done"), std::string::npos);

  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01});
  Outcome failed = run("ulx -F");
  EXPECT_TRUE(has_in_order(failed.log, {"error Tarnwick: manufacturer = 65535, ulx_platform=255",
                                        "info Tarnwick: ULX UNKNOWN chip with sw version major=1, minor=11.",
                                        "error Tarnwick: No boot script for the platform- ulx_platform=255"}))
      << failed.log;
}

// A boot download that fails stops the boot before the power cycle.
TEST_F(UlxSequences, FailedBootDownloadStops) {
  sim_ulx_set_version(sim, version(0x20));
  put("etc/tarnwick/ulx_boot.hcd", h4_command(0xFF99, {0x01}));
  Outcome o = run("ulx -F");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.log.ends_with("error Tarnwick: BOOT failed!!! for the platform- ulx_platform=1\n")) << o.log;
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2000000});
  for (uint16_t opcode : sim.commands()) EXPECT_NE(opcode, 0xFF36);
}

// Ctrl-C during the bin id's read ends the boot where it stands, as a lost line
// ends a command: no bin id is taken from it, so no power cycle, no re-open, no
// new speed; the wait's own line and status 1.
TEST_F(UlxSequences, InterruptDuringTheBinIdReadEndsTheBoot) {
  sim_ulx_set_version(sim, version(0x20));
  root.dir().write("etc/tarnwick/bin_id.ulx", "1\n");
  // The platform's query is answered, the bin id's is not.
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Answer});
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Silent});
  const SimBytes speed = sim.snapshot().values[kSimUlxBaudKey];
  testsupport::AlarmSignal ctrl_c(testsupport::raise_interrupt_on_signal);
  ctrl_c.from([this] { return std::ranges::count(sim.commands(), 0xFE1F) == 2; }, 20);
  Outcome o = run("ulx -F");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Lost the controller while waiting for event 0x0E.\nulx returned 1\n");
  EXPECT_TRUE(o.log.ends_with("info Tarnwick: ULX BGA chip with sw version major=1, minor=11.\n"
                              "error Tarnwick: read() returned 4 (Interrupted system call)\n"
                              "error Tarnwick: BOOT interrupted!!! for the platform- ulx_platform=1\n"))
      << o.log;
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0xFE1F, 0x1001, 0xFE1F}));
  EXPECT_EQ(sim.snapshot().values[kSimUlxBaudKey], speed);
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2000000});
  EXPECT_TRUE(transport.is_open);
}

// The whole boot through the program's start-up (-f), in this process so that its 2 s settle is
// recorded: the log it writes and what the controller received.
TEST(UlxBootEndToEnd, BgaBootThroughTheWholeProgram) {
  testsupport::TempDir root;
  Sim sim("ulx");
  ASSERT_EQ(sim.start(), 0);
  sim_ulx_set_version(sim, version(0x20));
  root.write("etc/tarnwick/bin_id.ulx", "1\n");
  SimBytes records = concat({kRecordB, kLaunch, kRecordA});
  root.write("etc/tarnwick/ulx_boot.hcd", std::string(records.begin(), records.end()));
  std::string script = root.write("boot.script", "device -D\nulx -F\nulx -U\n");
  testsupport::InProcessRun run = testsupport::run_tarnwick_in_process(
      {"-f", script}, {.env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}}, .unset_env = {"BT_BAUDRATE"}});
  const testsupport::RunResult &r = run.result;
  EXPECT_EQ(r.status, 0);
  const std::string &written = run.log;
  EXPECT_TRUE(has_in_order(written, {"info Tarnwick: ULX BGA chip BIN_ID 12345678 differ from CPF bin_id 00000001 -> Go boot.",
                                     "info Tarnwick: BOOT Done! for ulx_platform=1"}))
      << written;
  EXPECT_EQ(sim.snapshot().values[kSimUlxRecordsKey], kept({kRecordB, kLaunch, kRecordA}));
  EXPECT_NE(r.out.find("HCI UART Baud Rate:          0001c200\nTemperature Index:"), std::string::npos) << r.out;
}


// On a line that keeps the pace of its speeds the boot's download goes at 115200 and
// its "ulx -B" reads the old-speed answer before the host follows to 2400000: no byte
// lands at another speed than it was sent at.
TEST(UlxBootEndToEnd, BgaBootOnTheWireRacesNoSpeedChange) {
  testsupport::TempDir root;
  Sim sim("ulx");
  sim.set_wire({});
  ASSERT_EQ(sim.start(), 0);
  sim_ulx_set_version(sim, version(0x20));
  root.write("etc/tarnwick/bin_id.ulx", "1\n");
  SimBytes records = concat({kRecordB, kLaunch, kRecordA});
  root.write("etc/tarnwick/ulx_boot.hcd", std::string(records.begin(), records.end()));
  std::string script = root.write("boot.script", "device -D\nulx -F\nulx -U\n");
  testsupport::InProcessRun run = testsupport::run_tarnwick_in_process(
      {"-f", script},
      {.env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}, {"TARNWICK_WAIT_MS", "10000"}},
       .unset_env = {"BT_BAUDRATE"}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_NE(run.log.find("info Tarnwick: BOOT Done! for ulx_platform=1"), std::string::npos) << run.log;
  EXPECT_EQ(sim.snapshot().values[kSimUlxRecordsKey], kept({kRecordB, kLaunch, kRecordA}));
  SimWireTotals totals = sim.wire_totals();
  EXPECT_EQ(totals.corrupted_to_controller, 0u);
  EXPECT_EQ(totals.corrupted_to_host, 0u);
  std::vector<uint32_t> steps;
  for (const SimPacket &p : sim.packets()) {
    EXPECT_NE(p.kind, SimPacketKind::Noise);
    if (p.kind == SimPacketKind::Command && (steps.empty() || steps.back() != p.speed)) steps.push_back(p.speed);
  }
  EXPECT_EQ(steps, (std::vector<uint32_t>{115200, 2400000}));
  EXPECT_EQ(sim.controller_speed(), 2400000u);
  // The status report of "ulx -U" came whole at the new speed.
  EXPECT_NE(run.result.out.find("HCI UART Baud Rate:          0001c200\nTemperature Index:"), std::string::npos)
      << run.result.out;
}

// On a board with the management driver the boot's "device -D" lines reach the controller through
// the kernel-driver transport (tarnwick-hcid here), and the power cycle goes through the driver.
TEST(UlxBootEndToEnd, BgaBootThroughTheDriverTransport) {
  testsupport::TempDir root;
  std::unique_ptr<testsupport::DriverServer> mgmt = testsupport::answering_mgmt_driver(root);
  Sim sim("ulx");
  ASSERT_EQ(sim.start(), 0);
  sim_ulx_set_version(sim, version(0x20));
  servicetest::Background hcid(TARNWICK_HCID_BIN, {"--line", sim.path()}, {{"TARNWICK_ROOT", root.path()}},
                               root.path() + "/hcid.out", root.path() + "/hcid.err");
  testsupport::wait_for_hcid_registration(root);
  ASSERT_TRUE(hcid.running()) << testsupport::read_file(root.path() + "/hcid.err");

  root.write("etc/tarnwick/bin_id.ulx", "1\n");
  SimBytes records = concat({kRecordB, kLaunch, kRecordA});
  root.write("etc/tarnwick/ulx_boot.hcd", std::string(records.begin(), records.end()));
  // In this process, so that the boot's 2 s settle is recorded instead of slept.
  testsupport::InProcessRun run = testsupport::run_tarnwick_in_process(
      {"-c", "device -D\nulx -F"}, {.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_BAUDRATE", "BT_UART"}});
  EXPECT_EQ(run.result.status, 0);
  const std::string &written = run.log;
  EXPECT_NE(written.find("default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n"), std::string::npos)
      << written;
  EXPECT_TRUE(has_in_order(written, {"info Tarnwick: ULX BGA chip BIN_ID 12345678 differ from CPF bin_id 00000001 -> Go boot.",
                                     "info Tarnwick: BOOT Done! for ulx_platform=1"}))
      << written;
  EXPECT_EQ(sim.snapshot().values[kSimUlxRecordsKey], kept({kRecordB, kLaunch, kRecordA}));
  // The power cycle of the boot went through the management driver: power off, then power on.
  const std::vector<uint32_t> power = mgmt->selectors();
  EXPECT_NE(std::find(power.begin(), power.end(), 1u), power.end());
  EXPECT_NE(std::find(power.begin(), power.end(), 0u), power.end());
}

}  // namespace
