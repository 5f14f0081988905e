// SPDX-License-Identifier: Apache-2.0
// The device command in its UART form, run as a user runs the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "sim/sim.h"
#include "support/process.h"
#include "transport/uart_line.h"
#include "support/fixtures.h"

using testsupport::PtySession;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::run_tarnwick;
using testsupport::TempDir;

namespace {

class DeviceCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim.start(), 0); }

  // Runs the command string with a private root and no BT_ variables.
  RunResult run(const std::string &commands, std::map<std::string, std::string> env = {}) {
    env["TARNWICK_ROOT"] = root.path();
    env["TARNWICK_LOG"] = root.path() + "/log.txt";
    return run_tarnwick({"-c", commands}, RunOptions{.env = env, .unset_env = {"BT_UART", "BT_BAUDRATE"}});
  }
  std::string log() { return testsupport::read_file(root.path() + "/log.txt"); }
  uint32_t host_speed() {
    UartLineSettings line{};
    EXPECT_EQ(sim.host_line(&line), 0);
    return line.output_speed;
  }
  std::string opening(const std::string &name, uint32_t speed) {
    return "Opening " + name + " @ " + std::to_string(speed) + " baud.\n";
  }

  Sim sim;
  TempDir root;
};

}  // namespace

// The speed options pick the speed the terminal is set to.
TEST_F(DeviceCommand, SpeedOptions) {
  struct Case {
    std::string options;
    std::map<std::string, std::string> env;
    uint32_t speed;
  };
  const std::string p = sim.path();
  const Case cases[] = {
      {"-d " + p, {}, 115200},
      {"-d " + p + " -s 3000000", {}, 3000000},
      {"-s 0x2DC6C0 -d " + p, {}, 3000000},
      {"-d " + p + " -s 0", {}, 115200},
      {"-d " + p + " -s fast", {}, 115200},
      {"-d " + p + " -s 921600 -s 1500000", {}, 1500000},
      {"-S -d " + p, {}, 2400000},
      {"-S -d " + p, {{"BT_BAUDRATE", "921600"}}, 921600},
      {"-S -d " + p + " -s 57600", {{"BT_BAUDRATE", "921600"}}, 57600},
      {"-s 57600 -S -d " + p, {{"BT_BAUDRATE", "921600"}}, 921600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r = run("device " + c.options, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opening(p, c.speed));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(host_speed(), c.speed);
  }
}

// -S takes the device tree's speed when BT_BAUDRATE is unset.
TEST_F(DeviceCommand, SpeedFromTheDeviceTree) {
  root.write("etc/tarnwick/registry/board.json",
             R"({"entries": [{"name": "bluetooth", "properties": {"transport-speed": {"u32": 3000000}}}]})");
  RunResult r = run("device -d " + sim.path() + " -S");
  EXPECT_EQ(r.out, opening(sim.path(), 3000000));
  EXPECT_EQ(host_speed(), 3000000u);
}

// -D opens BT_UART, else the built-in UART under the root.
TEST_F(DeviceCommand, DefaultDevice) {
  RunResult r = run("device -D", {{"BT_UART", sim.path()}});
  EXPECT_EQ(r.out, opening(sim.path(), 115200));
  EXPECT_EQ(r.err, "");

  std::string builtin = root.path() + "/dev/ttyBT0";
  std::filesystem::create_directories(root.path() + "/dev");
  ASSERT_EQ(symlink(sim.path().c_str(), builtin.c_str()), 0);
  r = run("device -D -s 921600\ndevice");
  EXPECT_EQ(r.out, opening(builtin, 921600) + "Current Device: UART - " + builtin + "\n");
  EXPECT_EQ(host_speed(), 921600u);
}

// The new device is flushed: bytes that waited on the line are not taken as answers.
TEST_F(DeviceCommand, OpenFlushesStaleInput) {
  const SimBytes stale = sim_h4_command_complete(0x0C03, {0x0C});
  sim.send(stale);
  // The stale bytes must be on the line before the program opens it.
  for (int i = 0; i < 10000 && sim.host_pending() < static_cast<int>(stale.size()); i++) usleep(1000);
  ASSERT_EQ(sim.host_pending(), static_cast<int>(stale.size()));
  RunResult r = run("device -d " + sim.path() + "\nhci reset");
  EXPECT_EQ(r.out, opening(sim.path(), 115200) + "Issued HCI Reset\n");
}

// Without a name the command reports the current device and may re-speed it.
TEST_F(DeviceCommand, ReportAndRespeed) {
  const std::string p = sim.path();
  struct Case {
    std::string commands;
    std::string out;
  };
  const Case cases[] = {
      {"device", "Current Device: \n"},
      {"device -s 921600", "Current Device: \n"},
      {"device -d " + p + "\ndevice", opening(p, 115200) + "Current Device: UART - " + p + "\n"},
      {"device -d " + p + "\ndevice -s 3000000",
       opening(p, 115200) + "Current Device: UART - " + p + "\nSetting speed to 3000000\n"},
      {"device -d " + p + "\ndevice -d " + p + " -s 921600\ndevice",
       opening(p, 115200) + opening(p, 921600) + "Current Device: UART - " + p + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    RunResult r = run(c.commands);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(host_speed(), 921600u);
  run("device -d " + p + "\ndevice -s 3000000");
  EXPECT_EQ(host_speed(), 3000000u);
}

// An interactive run names the empty record "<NONE>".
TEST_F(DeviceCommand, InteractiveStartShowsNone) {
  PtySession session(TARNWICK_BIN, {}, {{"TARNWICK_ROOT", root.path()}});
  ASSERT_TRUE(session.wait_for("tarnwick-> "));
  session.type("device\n");
  EXPECT_TRUE(session.wait_for("Current Device: <NONE>"));
  session.type("quit\n");
  EXPECT_EQ(session.wait_exit(), 0);
}

// Failures and the usage text: what each stream shows.
TEST_F(DeviceCommand, UsageAndFailures) {
  const std::string p = sim.path();
  const std::string usage =
      "device - Pick a device\n"
      "-d <device>  - Open the specified UART device.\n"
      "-D           - Open the default device.\n"
      "-s <#>       - Configure the device for the given speed/baudrate.\n"
      "-S           - Configure the device for using the speed/baudrate from the device tree.\n"
      "\n";
  const std::string missing = root.path() + "/no-such-uart";
  const uint32_t untouched = host_speed();
  struct Case {
    std::string commands;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"device -h", "", usage},
      {"device -d " + p + " -h", "", usage},
      {"device -h -d " + p, "", usage},
      {"device -d " + missing, opening(missing, 115200), "Unable to open device.\ndevice returned 3\n"},
      {"device -x", "Current Device: \n", "device: invalid option -- 'x'\n"},
      {"device -d", "Current Device: \n", "device: option requires an argument -- 'd'\n"},
      {"device -c", "Current Device: \n", "Device not open yet, use 'device' to open it.\n"},
      {"device -c -h", "", "Device not open yet, use 'device' to open it.\n" + usage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    RunResult r = run(c.commands);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The usage runs opened nothing.
  EXPECT_EQ(host_speed(), untouched);
}

// A failed open keeps the earlier device's name and leaves nothing open.
TEST_F(DeviceCommand, FailedReopenKeepsTheName) {
  const std::string p = sim.path();
  const std::string missing = root.path() + "/gone";
  RunResult r = run("device -d " + p + "\ndevice -d " + missing + "\ndevice\nhci info");
  EXPECT_EQ(r.out, opening(p, 115200) + opening(missing, 115200) + "Current Device: UART - " + p + "\n");
  EXPECT_EQ(r.err, "Unable to open device.\ndevice returned 3\n"
                   "Device not open yet, use 'device' to open it.\n");
  EXPECT_THAT(log(), testing::HasSubstr("error Tarnwick: ioctl(CTLIOCGINFO, " + missing +
                                        ") failed (error = No such file or directory)\n"));
}

// -c asks the open UART for CTS; a pty has none, which is logged, not printed.
TEST_F(DeviceCommand, CtsQueryOnAnOpenUart) {
  RunResult r = run("device -d " + sim.path() + "\ndevice -c");
  EXPECT_EQ(r.out, opening(sim.path(), 115200) + "Current Device: UART - " + sim.path() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(log(), testing::HasSubstr("error Tarnwick: Unable to read the modem lines: "));
}

// spam floods the open UART with 0xAA and logs each byte.
TEST_F(DeviceCommand, SpamFloodsTheLine) {
  PtySession session(TARNWICK_BIN, {"-c", "device -d " + sim.path() + "\nspam"},
                     {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", root.path() + "/log.txt"}});
  ASSERT_TRUE(sim.wait_for_packets(1));
  SimBytes got;
  for (int i = 0; i < 10000 && got.size() < 64; i++) {
    usleep(1000);
    got = sim.received();
  }
  ASSERT_GE(got.size(), 64u);
  EXPECT_EQ(got, SimBytes(got.size(), 0xAA));
  EXPECT_THAT(log(), testing::StartsWith(testsupport::startup_log() +
                                         "debug Tarnwick: Spaming AA to UART\ndebug Tarnwick: W: 0xaa\n"));
}

// spam without a device refuses instead of writing anywhere.
TEST_F(DeviceCommand, SpamWithoutADevice) {
  RunResult r = run("spam");
  EXPECT_EQ(r.err, "Device not open yet, use 'device' to open it.\nspam returned 1\n");
}

// A line that closes during hci info ends the command instead of hanging.
TEST_F(DeviceCommand, DeadLineEndsTheCommand) {
  sim.add_rule({.opcode = 0x1001, .action = SimAction::CloseLine});
  RunResult r = run("device -d " + sim.path() + "\nhci info\ndevice");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, opening(sim.path(), 115200) + "Current Device: UART - " + sim.path() + "\n");
  EXPECT_THAT(r.err, testing::HasSubstr("Lost the controller while waiting for event 0x0E.\n"));
  EXPECT_THAT(r.err, testing::EndsWith("hci returned 1\n"));
}

// tarnwick-sim serves a controller another process opens through its link.
TEST(SimProgram, ServesTarnwickThroughItsLink) {
#ifndef TARNWICK_SIM_BIN
  REQUIRE_INPUT(false, "tarnwick-sim was not built");
#else
  TempDir dir;
  const std::string link = dir.path() + "/bt";
  PtySession simulator(TARNWICK_SIM_BIN, {"--link", link, "--manufacturer", "15", "--lmp-subversion", "0x6607",
                                          "--address", "43:50:C5:00:11:22", "--name", "fenwick",
                                          "--answer", "0xFD1B=00A1B2"});
  ASSERT_TRUE(simulator.wait_for("/dev/pts/"));
  ASSERT_TRUE(simulator.wait_for("\n"));
  RunResult r = run_tarnwick({"-c", "device -d " + link + "\nhci info\nhci localName\nhci rfc 7"},
                             RunOptions{.env = {{"TARNWICK_ROOT", dir.path()}}});
  EXPECT_EQ(r.out,
            "Opening " + link + " @ 115200 baud.\n"
            "Radio Manufacturer:            Broadcom\n"
            "Bluetooth HCI Specification:   4.0\n"
            "Bluetooth HCI Revision:        0x0100\n"
            "Bluetooth LMP Version:         0x06\n"
            "Bluetooth LMP Subversion:      0x6607\n"
            "Bluetooth Address:             43:50:c5:00:11:22\n"
            "Local Name: fenwick\n");
  EXPECT_EQ(r.err, "Factory Calibration Read Table Response: 01 1B FD 00 A1 B2 \n");
#endif
}
