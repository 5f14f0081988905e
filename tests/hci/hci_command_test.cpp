// SPDX-License-Identifier: Apache-2.0
// The hci command: bytes on the wire, output, argument rules and the waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/log.h"
#include "hci/hci.h"
#include "sim/sim.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"

using testsupport::LineRun;
using testsupport::run_line;
using testsupport::SimUartTest;

namespace {

// The five lines the version read prints for the simulator's default numbers. The address line is
// left out because it comes from a second command: tests append it when that read succeeds and
// expect these lines alone when it is refused. The raw reply in the "hci cmd 0x1001" row below
// carries the same numbers, low byte first: 00 01 is revision 0x0100, 0A 00 is manufacturer 10 and
// 00 02 is subversion 0x0200.
const char kVersionLines[] =
    "Radio Manufacturer:            CSR\n"
    "Bluetooth HCI Specification:   4.0\n"
    "Bluetooth HCI Revision:        0x0100\n"
    "Bluetooth LMP Version:         0x06\n"
    "Bluetooth LMP Subversion:      0x0200\n";

struct WireCase {
  const char *line;
  // A command is the packet type 1, the opcode low byte first, the parameter count and the
  // parameters, so opcode 0x0C03 without parameters is 1, 0x03, 0x0C, 0. A line that sends two
  // commands, like "hci info", lists both back to back.
  SimBytes wire;  // every byte the controller received
  const char *out;
  const char *err;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of WireCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const WireCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class HciCommand : public SimUartTest, public testing::WithParamInterface<WireCase> {};

}  // namespace

// Each subcommand sends its exact bytes and prints its answer.
TEST_P(HciCommand, SendsAndPrints) {
  const WireCase &c = GetParam();
  LineRun r = run_line(c.line);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // The whole record is compared, so an extra command fails the row just as a wrong byte does.
  EXPECT_EQ(sim.received(), c.wire);
}

// The rows also pin how numbers are read. In "hci sef 0x102 010 -1" each value is cut to its low
// byte and a leading 0 means octal, giving 2, 8 and 0xFF. An opcode is cut to 16 bits, so 0x10c03
// sends 0x0C03, and a word that is no number, like "abc" or "trailing", is sent as 0. For rfc the
// first number decides the length: 0x50 takes three more, 49 (0x31) takes four, and 7 takes none,
// so the 8 and 9 after it are dropped.
INSTANTIATE_TEST_SUITE_P(
    Subcommands, HciCommand,
    testing::Values(
        WireCase{"hci reset", {1, 0x03, 0x0C, 0}, "Issued HCI Reset\n", ""},
        WireCase{"hci localName", {1, 0x14, 0x0C, 0}, "Local Name: Tarnwick Sim\n", ""},
        WireCase{"hci info",
                 {1, 0x01, 0x10, 0, 1, 0x09, 0x10, 0},
                 "Radio Manufacturer:            CSR\n"
                 "Bluetooth HCI Specification:   4.0\n"
                 "Bluetooth HCI Revision:        0x0100\n"
                 "Bluetooth LMP Version:         0x06\n"
                 "Bluetooth LMP Subversion:      0x0200\n"
                 "Bluetooth Address:             00:11:22:33:44:55\n",
                 ""},
        WireCase{"hci dut", {1, 0x03, 0x18, 0}, "DUT Mode Enabled!\n", ""},
        WireCase{"hci sef 2 0 3", {1, 0x05, 0x0C, 3, 2, 0, 3}, "", "Set Event Filter Response: 01 05 0C 00 \n"},
        WireCase{"hci sef 0x102 010 -1", {1, 0x05, 0x0C, 3, 2, 8, 0xFF}, "",
                 "Set Event Filter Response: 01 05 0C 00 \n"},
        WireCase{"hci wse 3", {1, 0x1A, 0x0C, 1, 3}, "", "Write Scan Enable Response: 01 1A 0C 00 \n"},
        WireCase{"hci cmd 0x0c03", {1, 0x03, 0x0C, 0}, "", "HCI Command Response: 01 03 0C 00 \n"},
        WireCase{"hci cmd 0x1001 0x1FF", {1, 0x01, 0x10, 1, 0xFF}, "",
                 "HCI Command Response: 01 01 10 00 06 00 01 06 0A 00 00 02 \n"},
        WireCase{"hci cmd 0x10c03 abc 7", {1, 0x03, 0x0C, 2, 0, 7}, "", "HCI Command Response: 01 03 0C 00 \n"},
        WireCase{"hci cmd 0x0c1a 3 trailing", {1, 0x1A, 0x0C, 2, 3, 0}, "",
                 "HCI Command Response: 01 1A 0C 00 \n"},
        WireCase{"hci rfc 0x50 1 2 3", {1, 0x1B, 0xFD, 4, 0x50, 1, 2, 3}, "",
                 "Factory Calibration Read Table Response: 01 1B FD 01 \n"},
        WireCase{"hci rfc 49 1 2 3 4", {1, 0x1B, 0xFD, 5, 0x31, 1, 2, 3, 4}, "",
                 "Factory Calibration Read Table Response: 01 1B FD 01 \n"},
        WireCase{"hci rfc 7", {1, 0x1B, 0xFD, 1, 7}, "", "Factory Calibration Read Table Response: 01 1B FD 01 \n"},
        WireCase{"hci rfc 7 8 9", {1, 0x1B, 0xFD, 1, 7}, "",
                 "Factory Calibration Read Table Response: 01 1B FD 01 \n"}),
    [](const testing::TestParamInfo<WireCase> &info) {
      // The command line, letters and digits only, names the row.
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in a test name and wants each name
      // once, so rows whose lines differ just in punctuation would collide. "hci sef 2 0 3"
      // becomes hci_sef_2_0_3. The cast is needed because isalnum is undefined for a negative
      // char.
      for (const char *p = info.param.line; *p; p++) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Missing or zero numbers send nothing; their statuses follow the rules.
TEST_F(SimUartTest, ArgumentRules) {
  struct Case {
    const char *line;
    int status;
    const char *err;
  };
  // 0x10000 cut to 16 bits is 0, so it counts as no opcode although a parameter follows. Among the
  // silent refusals only rfc returns 1: it needs a first number, three more after 0x50 (also
  // written 80) and four more after 0x31. Subcommand names are case sensitive, so "Reset" is as
  // unknown as "bogus".
  const Case cases[] = {
      {"hci cmd", 0, ""},
      {"hci cmd 0", 0, ""},
      {"hci cmd abc", 0, ""},
      {"hci cmd 0x10000 1", 0, ""},
      {"hci sef 1 2", 0, ""},
      {"hci sef", 0, ""},
      {"hci wse", 0, ""},
      {"hci rfc", 1, "hci returned 1\n"},
      {"hci rfc 0x50 1 2", 1, "hci returned 1\n"},
      {"hci rfc 80", 1, "hci returned 1\n"},
      {"hci rfc 0x31 1 2 3", 1, "hci returned 1\n"},
      {"hci bogus", 0, "Invalid HCI command!\n"},
      {"hci Reset", 0, "Invalid HCI command!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Drops the reset that the previous row sent, which would otherwise be counted against this
    // one.
    sim.clear_record();
    LineRun r = run_line(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Nothing went out: a reset afterwards is the only thing on the wire.
    run_line("hci reset");
    // The reset also works as a barrier. It returns only after its answer has come, so the
    // controller has by then read whatever the refused line might have sent; a look at the record
    // straight after that line could miss bytes still on their way.
    EXPECT_EQ(sim.received(), (SimBytes{1, 0x03, 0x0C, 0}));
  }
}

// The version lines print the controller's numbers through the name tables.
TEST_F(SimUartTest, VersionNamesAndNumbers) {
  struct Case {
    uint8_t hci_version;
    uint16_t manufacturer;
    uint16_t revision;
    uint16_t subversion;
    const char *lines;
  };
  // The rows mix known and unknown numbers. Manufacturer 2 has no name while 0xFFFF has one, so
  // the lookup is no plain range check. HCI version 8 is the last with a name, and 9 and 255 both
  // print NULL. Revision and subversion are printed as four hex digits, zeros included.
  const Case cases[] = {
      {6, 15, 0x1234, 0x5678,
       "Radio Manufacturer:            Broadcom\nBluetooth HCI Specification:   4.0\n"
       "Bluetooth HCI Revision:        0x1234\nBluetooth LMP Version:         0x06\n"
       "Bluetooth LMP Subversion:      0x5678\n"},
      {9, 2, 0x0001, 0xFF00,
       "Radio Manufacturer:            <Unknown>\nBluetooth HCI Specification:   NULL\n"
       "Bluetooth HCI Revision:        0x0001\nBluetooth LMP Version:         0x06\n"
       "Bluetooth LMP Subversion:      0xFF00\n"},
      {0, 10, 0, 0,
       "Radio Manufacturer:            CSR\nBluetooth HCI Specification:   1.0B\n"
       "Bluetooth HCI Revision:        0x0000\nBluetooth LMP Version:         0x06\n"
       "Bluetooth LMP Subversion:      0x0000\n"},
      {8, 13, 0xABCD, 0x0102,
       "Radio Manufacturer:            Texas Instruments\nBluetooth HCI Specification:   4.2\n"
       "Bluetooth HCI Revision:        0xABCD\nBluetooth LMP Version:         0x06\n"
       "Bluetooth LMP Subversion:      0x0102\n"},
      {255, 0xFFFF, 0xFFFF, 0xFFFF,
       "Radio Manufacturer:            Kolva\nBluetooth HCI Specification:   NULL\n"
       "Bluetooth HCI Revision:        0xFFFF\nBluetooth LMP Version:         0x06\n"
       "Bluetooth LMP Subversion:      0xFFFF\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    // Each row sets all four fields, so nothing carries over from the row before. The LMP version
    // is left alone, which is why its line reads 0x06 in each row.
    sim.modify([&](SimState &s) {
      s.hci_version = c.hci_version;
      s.manufacturer = c.manufacturer;
      s.hci_revision = c.revision;
      s.lmp_subversion = c.subversion;
    });
    LineRun r = run_line("hci info");
    EXPECT_EQ(r.out, std::string(c.lines) + "Bluetooth Address:             00:11:22:33:44:55\n");
  }
}

// Every HCI version number maps to its name, and past the table to "NULL".
TEST(HciNames, VersionTable) {
  // The index is the version number: 0 gives "1.0B" and 8 gives "4.2". The last two entries, 9 and
  // 10, lie past the table.
  const char *expected[] = {"1.0B", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1", "4.2", "NULL", "NULL"};
  // The cast makes a failure print the version as a number; a uint8_t would be streamed as a
  // character.
  for (uint8_t v = 0; v < std::size(expected); v++) EXPECT_STREQ(hci_version_name(v), expected[v]) << int(v);
  EXPECT_STREQ(hci_manufacturer_name(0), "<Unknown>");
}

// A Command Complete for another opcode first is skipped by the opcode waits.
TEST_F(SimUartTest, ForeignCompletesAreSkippedByOpcodeWaits) {
  const SimBytes foreign = sim_h4_command_complete(0x0C1A, {0x00});
  // Differs from the awaited reply twice over: it is a Command Status, not a Command Complete, and
  // it names opcode 0x1001.
  const SimBytes status_first = sim_h4_command_status(0x00, 0x1001);
  struct Case {
    const char *line;
    int opcode;
    const char *out;
  };
  const Case cases[] = {
      {"hci reset", 0x0C03, "Issued HCI Reset\n"},
      {"hci localName", 0x0C14, "Local Name: Tarnwick Sim\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // One kind of foreign event is set up per rule and the line is run twice; both runs must print
    // the full answer.
    sim.add_rule({.opcode = c.opcode, .before = foreign});
    sim.add_rule({.opcode = c.opcode, .before = status_first});
    EXPECT_EQ(run_line(c.line).out, c.out);
    EXPECT_EQ(run_line(c.line).out, c.out);
  }
  // The version read waits by opcode too. Only its own reply gets the foreign event in front,
  // since the address read that follows would accept it.
  sim.add_rule({.opcode = 0x1001, .before = foreign});
  LineRun r = run_line("hci info");
  EXPECT_EQ(r.out, std::string(kVersionLines) + "Bluetooth Address:             00:11:22:33:44:55\n");
}

// dut and the address read take the next Command Complete, whatever its opcode.
TEST_F(SimUartTest, ForeignCompletesEndTheAnyOpcodeWaits) {
  // The foreign event's seven return bytes are taken as an address reply: 0 is the status, and 1
  // to 6 are the address, which is printed from its last byte back to its first. The version lines
  // stay right because that wait checks the opcode.
  sim.add_rule({.opcode = 0x1009, .before = sim_h4_command_complete(0x0C1A, {0, 1, 2, 3, 4, 5, 6})});
  LineRun r = run_line("hci info");
  EXPECT_EQ(r.out, std::string(kVersionLines) + "Bluetooth Address:             06:05:04:03:02:01\n");

  // Here the only answer names the reset's opcode instead of 0x1803, and dut still reports
  // success.
  sim.add_rule({.opcode = 0x1803, .action = SimAction::WrongOpcode, .other_opcode = 0x0C03});
  EXPECT_EQ(run_line("hci dut").out, "DUT Mode Enabled!\n");
}

// Data packets and noise in front of a reply are dropped; the reply still counts.
TEST_F(SimUartTest, RepliesBehindNoiseAndDataPackets) {
  // The bytes split into 00 FF 01, none of which starts a packet a controller sends; a data packet
  // 02 with handle 01 00, length 02 00 and the data AA BB; and an event 04 13 with one parameter.
  // The lengths must be honoured: a reader that lost count inside the data packet would miss the
  // start of the real reply.
  sim.add_rule({.opcode = 0x0C03,
                .before = {0x00, 0xFF, 0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x04, 0x13, 0x01, 0x00}});
  LineRun r = run_line("hci cmd 0x0c03");
  // Only the data packet is remarked on, once. The noise and the event 0x13 vanish without a word.
  EXPECT_EQ(r.err, "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n"
                   "HCI Command Response: 01 03 0C 00 \n");
}

// A reset answered with an error status logs the event's first L bytes, L
// being the parameter length on a UART; the command still succeeds.
TEST_F(SimUartTest, FailedResetIsLogged) {
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Status, .status = 0x03});
  log_capture_begin();
  LineRun r = run_line("hci reset");
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The event is 0E 04 01 03 0C 03 and its parameter length is 4, so four bytes are logged,
  // counted from the event code. The error status itself is the sixth byte and does not appear.
  EXPECT_EQ(log,
            "error Tarnwick: HCI Reset failed, got unexpected data:\n"
            "error Tarnwick:  0E\nerror Tarnwick:  04\nerror Tarnwick:  01\nerror Tarnwick:  03\n");
}

// Without a device, -h still prints the usage and everything else says so.
TEST(HciWithoutDevice, UsageAndRefusal) {
  // Unbinds whatever device an earlier test left open; this test has no simulator of its own.
  transport_reset();
  LineRun help = run_line("hci -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "usage: hci <command>\n"
            "where <command> is one of:\n"
            "  info             : Sends read local version to device\n"
            "  reset            : Sends reset command to device\n"
            "  dut              : Places device into dut test mode\n"
            "  sef              : Set event filter (Type, Condition, AutoAccept)\n"
            "  wse              : Write scan enable (Scan)\n"
            "  cmd              : Send HCI command (Command, Param1, Param2, Param3, ..., ParamN)\n"
            "  localName        : Sends the read local name command to device\n");
  // The device check comes before the arguments are looked at. A bare "hci" therefore gets the
  // refusal instead of the usage, and "hci rfc", which returns 1 with a device open, returns 0
  // here.
  for (const char *line : {"hci info", "hci", "hci bogus", "hci rfc"}) {
    SCOPED_TRACE(line);
    LineRun r = run_line(line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Device not open yet, use 'device' to open it.\n");
  }
}

// With a device open, a bare hci prints the usage.
TEST_F(SimUartTest, BareHciPrintsUsage) {
  LineRun r = run_line("hci");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, testing::StartsWith("usage: hci <command>\n"));
  EXPECT_EQ(sim.received(), SimBytes{});
}

// A line closed during a wait ends the command with a message and status 1.
TEST_F(SimUartTest, ClosedLineEndsTheWait) {
  const char *lines[] = {"hci info", "hci reset", "hci cmd 0x0c03"};
  for (const char *line : lines) {
    SCOPED_TRACE(line);
    // Each line needs a simulator of its own, because the rule below closes the connection for
    // good.
    Sim dead;
    ASSERT_EQ(dead.start(), 0);
    // The line that is open, the fixture's or the previous round's, is closed first, since
    // uart_open puts the new one in its place.
    transport.ops.close(transport.handle);
    ASSERT_EQ(uart_open(dead.path().c_str(), 115200), 0);
    // The rule names no opcode because the three lines start with different commands.
    dead.add_rule({.action = SimAction::CloseLine});
    LineRun r = run_line(line);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::HasSubstr("Lost the controller while waiting for event 0x0E.\n"));
    EXPECT_THAT(r.err, testing::EndsWith("hci returned 1\n"));
  }
}

// Replies too short for their fields are refused instead of read past.
TEST_F(SimUartTest, ShortRepliesAreRefused) {
  struct Case {
    int opcode;
    // How many parameter bytes of the event are kept. The first three are the packet count and the
    // opcode, the fourth is the status, and the command's own fields follow.
    size_t keep;
    const char *line;
    int status;
    const char *out;
    const char *err;
  };
  // A refusal starts one byte below what the command reads. Reset needs the status, so 3 fails and
  // 4 passes. The version read needs 4 + 8 = 12, and 11 cuts its last field in half. The address
  // read needs 4 + 6 = 10; with 9 it fails after the version lines are already out. A name may
  // have any length: 4 leaves it empty and 7 leaves "Tar".
  const Case cases[] = {
      {0x0C03, 3, "hci reset", 1, "", "Reply to HCI Reset is too short (3 parameter bytes).\nhci returned 1\n"},
      {0x0C03, 4, "hci reset", 0, "Issued HCI Reset\n", ""},
      // A raw command reads no field: whatever came is printed.
      {0x0C03, 3, "hci cmd 0x0c03", 0, "", "HCI Command Response: 01 03 0C \n"},
      {0x1001, 4, "hci info", 1, "", "Reply to Read Local Version is too short (4 parameter bytes).\nhci returned 1\n"},
      {0x1001, 11, "hci info", 1, "", "Reply to Read Local Version is too short (11 parameter bytes).\nhci returned 1\n"},
      {0x1009, 9, "hci info", 1, kVersionLines, "Reply to Read BD_ADDR is too short (9 parameter bytes).\nhci returned 1\n"},
      {0x0C14, 3, "hci localName", 1, "", "Reply to Read Local Name is too short (3 parameter bytes).\nhci returned 1\n"},
      {0x0C14, 4, "hci localName", 0, "Local Name: \n", ""},
      {0x0C14, 7, "hci localName", 0, "Local Name: Tar\n", ""},
  };
  for (const Case &c : cases) {
    // The kept length is part of the trace because several rows run the same line.
    SCOPED_TRACE(testing::Message() << c.line << " keep " << c.keep);
    sim.add_rule({.opcode = c.opcode, .action = SimAction::Short, .keep = c.keep});
    LineRun r = run_line(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A Command Complete too short to name an opcode never matches an opcode wait.
TEST_F(SimUartTest, CompleteWithoutOpcodeIsSkipped) {
  // The two parameters are the packet count and 03, the low byte of the awaited 0x0C03. The high
  // byte is missing, so the event must be passed over, not matched on half an opcode or on bytes
  // behind its end.
  sim.add_rule({.opcode = 0x0C03, .before = sim_h4_event(0x0E, {0x01, 0x03})});
  EXPECT_EQ(run_line("hci reset").out, "Issued HCI Reset\n");
}
