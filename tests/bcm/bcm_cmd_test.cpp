// SPDX-License-Identifier: Apache-2.0
// The bcm command against the simulator as a Broadcom controller: bytes on the wire, texts, statuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "bcm/bcm.h"
#include "broadcom_sim.h"
#include "support/sleep_recorder.h"
#include "script_peer.h"
#include "transport/transport.h"

using namespace bcmtest;

namespace {

// Spells out one packet as it goes on the wire: 0x01 for a command, the opcode low byte first, the
// parameter length, then the parameters. 0x01, 0x01, 0xFC, 0x06 therefore opens opcode 0xFC01 with
// six parameter bytes.
SimBytes h4(std::initializer_list<uint8_t> bytes) { return SimBytes(bytes); }

// Builds the expected local name command, opcode 0x0C13. The length byte 0xF8 is 248, the full
// width of the name field, whatever the length of the name itself.
SimBytes local_name_packet(const std::string &name) {
  SimBytes p = {0x01, 0x13, 0x0C, 0xF8};
  p.insert(p.end(), name.begin(), name.end());
  // 252 is the 4 header bytes plus the 248-byte field. A short name is padded with zeros, so "abc"
  // is followed by 245 of them; a name of exactly 248 bytes leaves no room for a terminator.
  p.resize(252, 0);
  return p;
}

}  // namespace

// Each option sends exactly its packets and returns its status.
TEST_F(BroadcomSim, OptionsSendTheirPackets) {
  struct Case {
    const char *line;
    // Packets in sending order; an empty list means that nothing may reach the controller.
    std::vector<SimBytes> packets;
    int status;
  };
  // Numbers travel low byte first: 3000000 is 0x2DC6C0 and goes out as C0 C6 2D 00. A bad hex
  // digit in an address counts as zero, so "1G" gives 0x10. In a sleep list an empty or unreadable
  // entry is 0, 0x1FF is cut to 0xFF and 010 is octal 8; ten to twelve entries are accepted and
  // missing ones are sent as 0. A RAM write's length is 4 address bytes plus the data, and an
  // empty list still sends one zero byte. A failing -A stops the line before -N, while the unknown
  // -q does not stop -a.
  const Case cases[] = {
      {"bcm", {}, 0},
      {"bcm -a 00:11:22:33:44:55", {h4({0x01, 0x01, 0xFC, 0x06, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00})}, 0},
      {"bcm -a 1G:11:22:33:44:5f-and-more", {h4({0x01, 0x01, 0xFC, 0x06, 0x5F, 0x44, 0x33, 0x22, 0x11, 0x10})}, 0},
      {"bcm -a 00:11:22:33:44", {}, -1},
      {"bcm -b 3000000", {h4({0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00})}, 0},
      {"bcm -b 0x1C200", {h4({0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00})}, 0},
      {"bcm -B", {h4({0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0x00, 0x9F, 0x24, 0x00})}, 0},
      {"bcm -n abc", {local_name_packet("abc")}, 0},
      {"bcm -s 1,0,0,1,1,0,1,0,0,0",
       {h4({0x01, 0x27, 0xFC, 0x0C, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0})}, 0},
      {"bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01",
       {h4({0x01, 0x27, 0xFC, 0x0C, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1})}, 0},
      {"bcm -s 9,,x,0x1FF,010,0,0,0,0,0,7", {h4({0x01, 0x27, 0xFC, 0x0C, 9, 0, 0, 0xFF, 8, 0, 0, 0, 0, 0, 7, 0})}, 0},
      {"bcm -s 1,0,0,1,1,0,1,0,0", {}, -1},
      {"bcm -s 1,0,0,1,1,0,1,0,0,0,0,0,0", {}, -1},
      {"bcm -P", {h4({0x01, 0xAA, 0xFF, 0x05, 0, 0, 0, 0, 0})}, 0},
      {"bcm -g",
       {h4({0x01, 0x19, 0xFC, 0x03, 0x03, 0x09, 0x00}), h4({0x01, 0x19, 0xFC, 0x03, 0x04, 0x09, 0x00}),
        h4({0x01, 0x19, 0xFC, 0x03, 0x07, 0x09, 0x00})},
       0},
      {"bcm -p",
       {h4({0x01, 0x61, 0xFC, 0x05, 0x01, 0x09, 0x09, 0x08, 0x09}), h4({0x01, 0x1C, 0xFC, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00})},
       0},
      {"bcm -t",
       {h4({0x01, 0x61, 0xFC, 0x05, 0x01, 0x09, 0x09, 0x09, 0x09}), h4({0x01, 0x1C, 0xFC, 0x05, 0x01, 0x00, 0x01, 0x00, 0x00})},
       0},
      {"bcm -r 0x200000=1,2,0x33", {h4({0x01, 0x4C, 0xFC, 0x07, 0x00, 0x00, 0x20, 0x00, 0x01, 0x02, 0x33})}, 0},
      {"bcm -r 0x200000=", {h4({0x01, 0x4C, 0xFC, 0x05, 0x00, 0x00, 0x20, 0x00, 0x00})}, 0},
      {"bcm -r 0x200000=1,,3", {h4({0x01, 0x4C, 0xFC, 0x07, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x03})}, 0},
      {"bcm -r 0x200000", {}, -1},
      {"bcm -A -N", {}, -1},
      {"bcm -q -a 00:11:22:33:44:55", {h4({0x01, 0x01, 0xFC, 0x06, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00})}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // All cases share one controller, so the record is emptied first; otherwise the packets of
    // earlier cases would be compared as well.
    sim.clear_record();
    CommandRun r = run_line(c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(commands_sent(), c.packets);
  }
}

// A RAM write carries at most 251 data bytes, whatever the argument holds.
TEST_F(BroadcomSim, RamWriteIsCutAt251Bytes) {
  std::string line = "bcm -r 0x10=";
  // 300 values, each equal to its own index until 255 and wrapping to 0 after that, so the last
  // byte sent tells where the list was cut.
  for (int i = 0; i < 300; i++) line += std::to_string(i & 0xFF) + ",";
  EXPECT_EQ(run_line(line).status, 0);
  std::vector<SimBytes> sent = commands_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The parameter length is one byte, at most 255. The address takes 4 of those, which leaves 251
  // for data; the other 4 bytes counted here are the packet header.
  EXPECT_EQ(sent[0].size(), 4u + 255u);
  EXPECT_EQ(sent[0][3], 255);
  // Data bytes 0 to 250 were kept, so the last one has the value 250.
  EXPECT_EQ(sent[0].back(), 250);
}

// The address, name, sleep mode and speed the controller was given are what it keeps.
TEST_F(BroadcomSim, ControllerKeepsWhatItWasGiven) {
  ASSERT_EQ(run_line("bcm -a 00:11:22:33:44:55").status, 0);
  ASSERT_EQ(run_line("bcm -n sample-name").status, 0);
  ASSERT_EQ(run_line("bcm -s 1,0,0,1,1,0,1,0,0,0,0,1").status, 0);
  ASSERT_EQ(run_line("bcm -b 921600").status, 0);
  // Taken after all four commands, so it also shows that a later setting leaves the earlier ones
  // in place.
  SimState s = sim.snapshot();
  EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6), (SimBytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_EQ(s.local_name, "sample-name");
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  // 921600 is 0x0E1000, kept low byte first as it was sent.
  EXPECT_EQ(s.values["baud"], (SimBytes{0x00, 0x10, 0x0E, 0x00}));
  EXPECT_EQ(host_speed(), 921600u);
}

// The host changes speed only after the controller acknowledged the new rate.
TEST_F(BroadcomSim, BaudSwitchFollowsTheCommandCompleteOnly) {
  // Makes the controller answer the speed command with status 0x12. The rule serves one command:
  // the same line succeeds further down without the rule being removed.
  sim.add_rule({.opcode = 0xFC18, .action = SimAction::Status, .status = 0x12});
  log_capture_begin();
  EXPECT_EQ(run_line("bcm -b 3000000").status, -1);
  // The quoted event is a Command Complete (0xe) with 4 parameter bytes, and its 0x18 0xfc is the
  // awaited opcode 0xFC18. Only the final 0x12 differs from an acknowledgement, so a non-zero
  // status is enough for a refusal.
  EXPECT_NE(log_capture_end().find("EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x18 0xfc 0x12], waiting for [0xfc18] !"),
            std::string::npos);
  // Had the host switched here, the two ends would be at different speeds and the next command
  // could not be answered.
  EXPECT_EQ(host_speed(), 115200u);
  EXPECT_EQ(run_line("bcm -b 3000000").status, 0);
  EXPECT_EQ(host_speed(), 3000000u);
}

// -B takes BT_BAUDRATE, then the device tree, then 2400000.
TEST_F(BroadcomSim, PredefinedSpeedSources) {
  registry(R"({"entries":[{"name":"bluetooth","properties":{"transport-speed":{"u32":1500000}}}]})");
  EXPECT_EQ(run_line("bcm -B").status, 0);
  // 1500000 is 0x16E360. No BT_BAUDRATE may be set in the environment at this point, because it
  // would win over the tree.
  EXPECT_EQ(kept("baud"), (SimBytes{0x60, 0xE3, 0x16, 0x00}));
  // The tree still holds 1500000, so getting 921600 proves that the variable takes precedence.
  setenv("BT_BAUDRATE", "921600", 1);
  EXPECT_EQ(run_line("bcm -B").status, 0);
  // The variable belongs to the whole process; left set, it would change what -B sends in later
  // tests, such as the 2400000 expected in OptionsSendTheirPackets.
  unsetenv("BT_BAUDRATE");
  EXPECT_EQ(kept("baud"), (SimBytes{0x00, 0x10, 0x0E, 0x00}));
  EXPECT_EQ(host_speed(), 921600u);
}

// -A sends the device-tree address last byte first; without one it fails with its log line.
TEST_F(BroadcomSim, AddressFromTheDeviceTree) {
  // This half must run before registry() supplies an address, since it checks the failure without
  // one.
  log_capture_begin();
  EXPECT_EQ(run_line("bcm -A").status, -1);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Failed to retrieve address from devicetree.\n");
  registry(R"({"entries":[{"name":"bluetooth","properties":{"local-mac-address":{"hex":"001122334455"}}}]})");
  // Both lines expect the address packet alone: -A ends the command even when it succeeds, so the
  // -N after it sends no name.
  for (const char *line : {"bcm -A", "bcm -A -N"}) {
    SCOPED_TRACE(line);
    sim.clear_record();
    EXPECT_EQ(run_line(line).status, 0);
    EXPECT_EQ(commands_sent(), std::vector<SimBytes>{h4({0x01, 0x01, 0xFC, 0x06, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00})});
  }
}

// "$NAME" values come from the environment and are announced; an unset variable is an error.
TEST_F(BroadcomSim, EnvironmentOverrides) {
  setenv("TW_ADDR", "00:11:22:33:44:66", 1);
  setenv("TW_SPEED", "921600", 1);
  setenv("TW_NAME", "from-env", 1);
  // Cleared in case the variable is inherited from the shell that runs the tests.
  unsetenv("TW_UNSET");
  struct Case {
    const char *line;
    int status;
    const char *err;
    size_t packets;
  };
  const Case cases[] = {
      {"bcm -a $TW_ADDR", 0, "Overriding BDADDR from environment variable: TW_ADDR = 00:11:22:33:44:66\n", 1},
      {"bcm -b $TW_SPEED", 0, "Overriding baud rate from environment variable: TW_SPEED = 921600\n", 1},
      {"bcm -n $TW_NAME", 0, "Overriding hostname from environment variable: TW_NAME = from-env\n", 1},
      {"bcm -n plain", 0, "Using passed hostname: plain\n", 1},
      {"bcm -a $TW_UNSET", -1, "Environment variable TW_UNSET is not set\nbcm returned -1\n", 0},
      {"bcm -b $TW_UNSET", -1, "Environment variable TW_UNSET is not set\nbcm returned -1\n", 0},
      {"bcm -n $TW_UNSET", -1, "Environment variable TW_UNSET is not set\nbcm returned -1\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    sim.clear_record();
    CommandRun r = run_line(c.line);
    EXPECT_EQ(r.status, c.status);
    // The whole error text is compared, so a successful override prints its announcement and no
    // "bcm returned" line.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(commands_sent().size(), c.packets);
  }
  // The state left by the whole table: the last name that was sent is "plain", and the three
  // $TW_UNSET lines changed nothing. The address ends in 66, which is stored first.
  SimState s = sim.snapshot();
  EXPECT_EQ(s.bd_addr[0], 0x66);
  EXPECT_EQ(s.local_name, "plain");
  EXPECT_EQ(host_speed(), 921600u);
}

// -N sends the host name; a name of 248 bytes or more fills the field without a terminator.
TEST_F(BroadcomSim, LocalNameFromHostAndLongNames) {
  char host[256] = {};
  // One byte less than the zeroed array is offered, so the text stays terminated even if the host
  // name is cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(run_line("bcm -N").status, 0);
  std::string long_name(300, 'q');
  EXPECT_EQ(run_line("bcm -n " + long_name).status, 0);
  std::vector<SimBytes> sent = commands_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], local_name_packet(host));
  // Of the 300 letters the first 248 are sent, and the packet is no longer than the one for a
  // short name.
  EXPECT_EQ(sent[1], local_name_packet(long_name.substr(0, 248)));
}

// Sleep-mode lists of the wrong size print their message on standard output.
TEST_F(BroadcomSim, SleepModeListSizeMessage) {
  // Nine, thirteen and one entries: too few and too many give the same message.
  for (const char *line : {"bcm -s 1,2,3,4,5,6,7,8,9", "bcm -s 1,2,3,4,5,6,7,8,9,10,11,12,13", "bcm -s 5"}) {
    SCOPED_TRACE(line);
    CommandRun r = run_line(line);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "Sleep mode requires less than 12 parameters\n");
  }
}

// -e reads the transmit power from the vendor event and stores it in the output slot.
TEST_F(BroadcomSim, TransmitPowerGoesToTheOutputSlot) {
  // The four bytes are 0x64 low byte first, that is 100, which the command reports as power=1000.
  sim.modify([](SimState &s) { s.values["tx_power"] = {0x64, 0x00, 0x00, 0x00}; });
  char *output = nullptr;
  log_capture_begin();
  CommandRun r = run_line("bcm -e", &output);
  EXPECT_EQ(log_capture_end(), "info Tarnwick: power=1000\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output, "power=1000");
  // The text in the slot is allocated by the command and belongs to the caller, who must free it.
  free(output);
  EXPECT_EQ(commands_sent(), std::vector<SimBytes>{h4({0x01, 0x00, 0xFC, 0x02, 0xF0, 0x03})});
  // With no slot passed the reading still succeeds.
  EXPECT_EQ(run_line("bcm -e").status, 0);
}

// A power reply of another size or kind is refused and stores nothing.
TEST(BcmPower, MalformedRepliesAreRefused) {
  struct Case {
    const char *name;
    Bytes event;
  };
  // A well-formed 15-byte reply that is not sent itself. Each bad case differs from it in one
  // respect, the length or the second byte, so each refusal has a single cause.
  Bytes good = {0xF0, 0x00, 0x03, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes short_reply(good.begin(), good.end() - 1);
  Bytes other = good;
  other[1] = 0x01;
  for (const Case &c : {Case{"14 bytes", short_reply}, Case{"F0 01 03", other}}) {
    SCOPED_TRACE(c.name);
    // Answers whatever is sent with the case's vendor event, 0xFF. The peer lives for one pass, so
    // each case starts on a fresh connection.
    ScriptPeer peer([&](const Bytes &) { return event(0xFF, c.event); });
    char *output = nullptr;
    EXPECT_EQ(bcm_read_power(&output), -1);
    EXPECT_EQ(output, nullptr);
  }
}

// The usage text is printed byte for byte with the command's name.
TEST(BcmUsage, PrintsThirtyLines) {
  const std::string expected =
      "bcm - Broadcom Specific Commands\n"
      "-w    - Download HCD configuration file /path/to/hcd/file.hcd\n"
      "-W    - Download default HCD \n"
      "-v    - prints the default hcd file loaded \n"
      "-a    - Set BDADDR - 00:00:00:00:00:00\n"
      "-A    - Set BDADDR using devicetree\n"
      "-b    - Set the baud rate - Baud Rate\n"
      "-B    - Set the baud rate using a predefined value\n"
      "-P    - Configure I2S PCM and GPIO pins (inactive function/mode)\n"
      "-g    - Setup the I2S GPIO lines\n"
      "-p    - Routes sco over PCM\n"
      "-t    - Routes sco over Transport (HCI)\n"
      "-n    - Set the local name - Local Name\n"
      "-N    - Set the local name to equal the host name\n"
      "-s    - Set the sleep mode - Sleep Mode, (0x09 = H5)\n"
      "                             Idle Threshold Host, (Not applicable to \n"
      "                             Idle Threshold HC,\n"
      "                             BT WAKE Active Mode,\n"
      "                             Host WAKE Active Mode,\n"
      "                             Allow Host Sleep During SCO,\n"
      "                             Combine Sleep Mode and LPM,\n"
      "                             Enable Tristate Control of UART TX Line,\n"
      "                             Active Connection Handling On Suspend,\n"
      "                             Resume Timeout,\n"
      "                             Enable Break to Host,\n"
      "                             Pulsed Host Wake,\n"
      "-m\t\t- Checks manufacturer\n"
      "-R\t\t- Run RSSI sweep (MFG FW required)\n"
      "-r\t\t-  Writes to RAM\n"
      "-x\t\t- Load regulatory power table\n";
  // Help is asked for with no device open, which shows that -h does not need one. The text goes to
  // standard error, and standard output stays empty.
  transport_reset();
  CommandRun r = run_line("bcm -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 30);
  EXPECT_EQ(r.out, "");
}

// Unknown letters and missing values are reported and parsing goes on.
TEST(BcmOptions, InvalidOptionsAreReported) {
  transport_reset();
  CommandRun r = run_line("bcm -q");
  // A bad option alone is not a failure: it is reported, nothing else is left to do, and the
  // status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "bcm: invalid option -- 'q'\n");
  r = run_line("bcm -a");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "bcm: option requires an argument -- 'a'\n");
}

// Operations that need the controller refuse to run with no device open, touching no descriptor.
TEST(BcmOptions, NoDeviceOpen) {
  transport_reset();
  // The arguments are well formed, so the missing device is the reason for each refusal. For -w
  // the same text shows that the device is checked before any trouble with the file is reported.
  for (const char *line : {"bcm -w /x.hcd", "bcm -W", "bcm -a 00:11:22:33:44:55", "bcm -A", "bcm -b 115200", "bcm -B",
                           "bcm -n a", "bcm -N", "bcm -s 1,0,0,1,1,0,1,0,0,0", "bcm -P", "bcm -g", "bcm -p", "bcm -t",
                           "bcm -e", "bcm -r 1=2", "bcm -l", "bcm -Q", "bcm -R 1", "bcm -x"}) {
    SCOPED_TRACE(line);
    CommandRun r = run_line(line);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "Device not open yet, use 'device' to open it.\nbcm returned -1\n");
  }
}

// -l writes its five bytes one at a time and gives the controller 800 ms to settle.
TEST_F(BroadcomSim, LowPowerBytes) {
  // The settle time is recorded, not slept; the flush after it still finds the bytes gone out.
  testsupport::SleepRecorder sleeps([&] {
    // Waits in real time, past the recorder, until the simulator has all five bytes; otherwise the
    // flush could discard some still on their way. The limit of 2000 waits of 1 ms makes lost
    // bytes fail the test instead of hanging it.
    for (int waited_ms = 0; sim.received().size() < 5 && waited_ms < 2000; waited_ms++) sleep_real_us(1000);
  });
  EXPECT_EQ(run_line("bcm -l").status, 0);
  EXPECT_EQ(sim.received(), (SimBytes{0x07, 0xF0, 0x01, 0x07, 0x00}));
  // Exactly one sleep of 800000 microseconds, so there is no pause between the single bytes.
  EXPECT_EQ(sleeps.slept(), std::vector<uint64_t>{800000});
}
