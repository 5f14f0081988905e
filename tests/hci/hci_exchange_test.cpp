// SPDX-License-Identifier: Apache-2.0
// hci_exchange, the vendor exchange and the identification reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>

#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "hci/ulx_vendor.h"
#include "sim/sim.h"
#include "support/scoped_wait_limit.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/wait_limit.h"

using testsupport::capture_stderr;
using testsupport::capture_stdout;
using testsupport::SimUartTest;

// The parameter length limit: 255 goes out, 256 is refused before any byte.
TEST_F(SimUartTest, ExchangeLengthLimit) {
  uint8_t params[256];
  for (size_t i = 0; i < sizeof params; i++) params[i] = static_cast<uint8_t>(i);
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  int status = -2;
  std::string err = capture_stderr([&] { status = hci_exchange(0x0C03, params, 256, reply, &reply_length, 0x0E); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Invalid packet size specified. Ignoring command.");

  ASSERT_EQ(hci_exchange(0xFC4C, params, 255, reply, &reply_length, 0x0E), 0);
  SimBytes expected = {0x01, 0x4C, 0xFC, 0xFF};
  expected.insert(expected.end(), params, params + 255);
  EXPECT_EQ(sim.received(), expected);
  EXPECT_EQ(reply_length, 4u);
  EXPECT_EQ(SimBytes(reply, reply + 4), (SimBytes{0x01, 0x4C, 0xFC, 0x01}));
}

// A zero-length command is the opcode and a zero length byte.
TEST_F(SimUartTest, ExchangeWithoutParameters) {
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  ASSERT_EQ(hci_exchange(0x0C03, nullptr, 0, reply, &reply_length, 0x0E), 0);
  EXPECT_EQ(sim.received(), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
}

// Events with other codes are dropped until the awaited code arrives.
TEST_F(SimUartTest, ExchangeDropsOtherEventCodes) {
  const SimBytes completed_packets = sim_h4_event(0x13, {0x01, 0x01, 0x00, 0x01, 0x00});
  SimBytes before = completed_packets;
  before.insert(before.end(), completed_packets.begin(), completed_packets.end());
  sim.add_rule({.opcode = 0x0C03, .before = before});
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  ASSERT_EQ(hci_exchange(0x0C03, nullptr, 0, reply, &reply_length, 0x0E), 0);
  EXPECT_EQ(SimBytes(reply, reply + reply_length), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
}

// The vendor exchange sends opcode 0xFC00 and returns the next vendor event.
TEST_F(SimUartTest, VendorExchange) {
  // A Command Complete first, then the vendor event the exchange waits for.
  SimBytes answer = sim_h4_command_complete(0xFC00, {0x00});
  SimBytes vendor = sim_h4_event(0xFF, {0xF0, 0x03, 0x42});
  answer.insert(answer.end(), vendor.begin(), vendor.end());
  sim.add_rule({.opcode = 0xFC00, .before = answer, .action = SimAction::Silent});
  const uint8_t params[] = {0xF0, 0x03};
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  ASSERT_EQ(hci_vendor_exchange(params, sizeof params, reply, &reply_length), 0);
  EXPECT_EQ(sim.received(), (SimBytes{0x01, 0x00, 0xFC, 0x02, 0xF0, 0x03}));
  EXPECT_EQ(SimBytes(reply, reply + reply_length), (SimBytes{0xF0, 0x03, 0x42}));
}

// Without a reply buffer nothing is read: the answer waits in the transport.
TEST_F(SimUartTest, ExchangeWithoutReplyLeavesTheAnswer) {
  ASSERT_EQ(hci_exchange(0x0C03, nullptr, 0, nullptr, nullptr, 0x0E), 0);
  uint8_t event[kEventBufferSize];
  size_t length = 0;
  ASSERT_EQ(transport.ops.read_event(transport.handle, event, sizeof event, &length, wait_limit_deadline_ms()), 0);
  EXPECT_EQ(SimBytes(event, event + length + 2), (SimBytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

// The identification reads fill every out they are given, and print only when asked.
TEST_F(SimUartTest, IdentificationReadsFillTheirOuts) {
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.hci_version = 7;
    s.hci_revision = 0x1234;
    s.lmp_version = 8;
    s.lmp_subversion = 0x6607;
    s.local_name = "BCM4350C5";
  });
  uint16_t manufacturer = 0, revision = 0, subversion = 0;
  uint8_t version = 0, lmp = 0;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(read_local_version(&manufacturer, &version, &revision, &lmp, &subversion, false), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(manufacturer, 15);
  EXPECT_EQ(version, 7);
  EXPECT_EQ(revision, 0x1234);
  EXPECT_EQ(lmp, 8);
  EXPECT_EQ(subversion, 0x6607);

  char name[249] = {};
  uint8_t length = 0;
  out = capture_stdout([&] { EXPECT_EQ(read_local_name(name, &length, true), 0); });
  EXPECT_EQ(out, "Local Name: BCM4350C5\n");
  EXPECT_STREQ(name, "BCM4350C5");
  EXPECT_EQ(length, 9);
}

// A name without a terminator is cut at 248 characters.
TEST_F(SimUartTest, LongestLocalName) {
  sim.modify([](SimState &s) { s.local_name = std::string(300, 'n'); });
  char name[249] = {};
  uint8_t length = 0;
  ASSERT_EQ(read_local_name(name, &length, false), 0);
  EXPECT_EQ(length, 248);
  EXPECT_EQ(std::string(name), std::string(248, 'n'));
}

// Without an open device both reads refuse with 3 and send nothing.
TEST(IdentificationReads, NeedAnOpenDevice) {
  transport_reset();
  int version_status = 0, name_status = 0;
  std::string err = capture_stderr([&] {
    version_status = read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, true);
    name_status = read_local_name(nullptr, nullptr, true);
  });
  EXPECT_EQ(version_status, 3);
  EXPECT_EQ(name_status, 3);
  EXPECT_EQ(err, "Device not open yet, use 'device' to open it.\n"
                 "Device not open yet, use 'device' to open it.\n");
}

// A wait on a line that closes ends with -1 and ENOTCONN.
TEST_F(SimUartTest, ReadsEndWhenTheLineCloses) {
  sim.add_rule({.opcode = 0x1001, .action = SimAction::CloseLine});
  int status = 0, err = 0;
  std::string text = capture_stderr([&] {
    status = read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, true);
    err = errno;
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, ENOTCONN);
  EXPECT_THAT(text, testing::EndsWith("Lost the controller while waiting for event 0x0E.\n"));
}

// The exchange never reaches an unbound stand-in forever: it ends at once.
TEST(HciExchange, WithoutAnyDeviceEndsTheWait) {
  transport_reset();
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  int status = 0;
  capture_stderr([&] { status = hci_exchange(0x0C03, nullptr, 0, reply, &reply_length, 0x0E); });
  EXPECT_EQ(status, -1);
}

namespace {

// A UART whose writes fail (the read end of a pipe: EBADF) while its reads
// would block until the wait limit: a command that did not go out must not
// wait for an answer.
class UnwritableLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(line), 0);
    transport_bind("UART - pipe", line[0], kUartOps);
  }
  void TearDown() override {
    transport_reset();
    close(line[0]);
    close(line[1]);
  }
  int line[2] = {-1, -1};
  // Long enough that a wait which ran would not pass unseen; short enough to end.
  testsupport::ScopedWaitLimit limit{"200"};
};

}  // namespace

// Every way of sending a command ends at once with -1 and the system's reason, and reads nothing.
TEST_F(UnwritableLine, AFailedSendEndsTheCommandWithoutAWait) {
  struct Row {
    const char *label;
    std::function<int()> send;
    const char *said;
  };
  uint8_t reply[kHciMaxParameters];
  size_t reply_length = 0;
  uint8_t event[kEventBufferSize];
  const Row rows[] = {
      {"hci_exchange", [&] { return hci_exchange(0x0C03, nullptr, 0, reply, &reply_length, 0x0E); },
       "Could not send HCI Reset (0x0C03): Bad file descriptor.\n"},
      {"hci_vendor_exchange", [&] { return hci_vendor_exchange(nullptr, 0, reply, &reply_length); },
       "Could not send command 0xFC00: Bad file descriptor.\n"},
      {"hci_command_complete", [&] { return hci_command_complete(kOpReadLocalVersion, event, nullptr); },
       "Could not send Read Local Version (0x1001): Bad file descriptor.\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    int status = 0;
    int err = 0;
    std::string said = capture_stderr([&] {
      status = row.send();
      err = errno;
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(said, row.said);  // no "No answer ... within" line: nothing waited
  }
}

// A failed send names the command by the standard rows or its vendor's; one no table names is
// given by number, whatever vendor it belongs to.
TEST_F(UnwritableLine, FailedSendNamesVendorCommandsByTheirVendorsRows) {
  struct Row {
    uint16_t opcode;
    const char *said;
  };
  const Row rows[] = {
      {kOpWriteLocalName, "Could not send Write Local Name (0x0C13): Bad file descriptor.\n"},
      {kBcmOpWriteBdAddr, "Could not send Write BD_ADDR (0xFC01): Bad file descriptor.\n"},
      {kBcmOpUpdateBaudRate, "Could not send Update UART Baud Rate (0xFC18): Bad file descriptor.\n"},
      {kBcmOpWriteSleepMode, "Could not send Write Sleep Mode (0xFC27): Bad file descriptor.\n"},
      {kBcmOpDownloadMinidriver, "Could not send Download Minidriver (0xFC2E): Bad file descriptor.\n"},
      {kBcmOpWriteRam, "Could not send Write RAM (0xFC4C): Bad file descriptor.\n"},
      {kBcmOpLaunchRam, "Could not send Launch RAM (0xFC4E): Bad file descriptor.\n"},
      {kBcmOpI2sGpio, "Could not send command 0xFC19: Bad file descriptor.\n"},
      {kBcmOpPcmPinsInactive, "Could not send command 0xFFAA: Bad file descriptor.\n"},
      {kUlxOpVersion, "Could not send command 0xFE1F: Bad file descriptor.\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.said);
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(hci_send_no_params(row.opcode), -1); }), row.said);
  }
}

// Only the standard reads have a reply minimum; vendor commands' replies are never cut short.
TEST(HciCommandRows, ReplyMinimums) {
  EXPECT_EQ(hci_complete_minimum(kOpReadLocalVersion), kCompleteFixedParameters + kVersionLmpSubversion + 2);
  EXPECT_EQ(hci_complete_minimum(kOpReadBdAddr), kCompleteFixedParameters + kBdAddrLength);
  for (const HciCommandRow &row : kBcmCommandRows) EXPECT_EQ(hci_complete_minimum(row.opcode), 0u) << row.name;
  EXPECT_EQ(hci_complete_minimum(kUlxOpVersion), 0u);
}

// hci reset on such a line fails with the command's status and says why once.
TEST_F(UnwritableLine, HciResetFailsAtOnce) {
  testsupport::LineRun r = testsupport::run_line("hci reset");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not send HCI Reset (0x0C03): Bad file descriptor.\nhci returned 1\n");
  EXPECT_EQ(r.out, "");
}
