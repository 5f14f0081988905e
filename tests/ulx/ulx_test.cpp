// SPDX-License-Identifier: Apache-2.0
// Ulx framing, the Command Complete wait and the version query, against the simulator's Ulx model.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "hci/ulx.h"
#include "sim/model_ulx.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"

namespace {

// Drives the Ulx send, wait and version-query calls, mostly against a simulated controller, and
// compares return values, errno, log text and the bytes put on the wire. A SimRule changes how the
// simulator treats one opcode: it can put events before the answer, or alter, shorten or withhold
// it. Rules and the version to report are set before the command goes out. ulx_version is a global
// that the query writes, so the tests that check it start from known values. The packet here is
// the type byte, opcode 0xFE1F low byte first and a parameter length of zero.
const SimBytes kVersionPacket = {0x01, 0x1F, 0xFE, 0x00};

class UlxTest : public testsupport::SimUartTest {
 protected:
  UlxTest() : SimUartTest("ulx") {}
  void SetUp() override {
    SimUartTest::SetUp();
    // A query that succeeds overwrites this global, so it is put back before each test. The
    // too-short-answer test relies on finding 8 here afterwards.
    ulx_version = {8, 32};
  }
};

// One version answer with the variant and the exact log line it must produce. A field left out of
// the answer takes the model's default, as in the 8.31 case, whose log shows chip mode=1 although
// no mode is given.
struct VersionCase {
  const char *what;
  SimUlxVersion answer;
  UlxPlatform expected;
  const char *log;
};

// The cases sit on both sides of each choice: 8.32 against 8.31 for the "Default ULX BGA" wording,
// and 1.10 against 1.11 for two or three version numbers. The variant follows the revision alone:
// 0x20 gives BGA and 0x0F gives NUVA, while 0x10 and 0xFF both give FPGA. The log prints the
// revision in decimal, so 0x20 appears as 32.
const VersionCase kVersionCases[] = {
    {"default BGA 8.32, revision at 2", {.major = 8, .minor = 32, .revision = 0x20, .mode = 3},
     kUlxBga, "info Tarnwick: Default ULX BGA SW version: 8.32, chip revision: 32, chip mode=3\n"},
    {"8.32 with revision 0x0F", {.major = 8, .minor = 32, .revision = 0x0F, .mode = 0},
     kUlxNuva, "info Tarnwick: Default ULX BGA SW version: 8.32, chip revision: 15, chip mode=0\n"},
    {"1.11: three numbers, revision at 3",
     {.major = 1, .minor = 11, .three_numbers = true, .internal_minor = 7, .revision = 0x0F, .mode = 2},
     kUlxNuva, "info Tarnwick: SW version: 1.11.7, chip revision: 15, chip mode=2\n"},
    {"1.11 with revision 0x20",
     {.major = 1, .minor = 11, .three_numbers = true, .internal_minor = 0, .revision = 0x20, .mode = 1},
     kUlxBga, "info Tarnwick: SW version: 1.11.0, chip revision: 32, chip mode=1\n"},
    {"2.0: three numbers",
     {.major = 2, .minor = 0, .three_numbers = true, .internal_minor = 4, .revision = 0x10, .mode = 1},
     kUlxFpga, "info Tarnwick: SW version: 2.0.4, chip revision: 16, chip mode=1\n"},
    {"1.10: two numbers, revision 0x10 is an FPGA", {.major = 1, .minor = 10, .revision = 0x10, .mode = 5},
     kUlxFpga, "info Tarnwick: SW version: 1.10, chip revision: 16, chip mode=5\n"},
    {"1.10 with revision 0x20", {.major = 1, .minor = 10, .revision = 0x20, .mode = 5},
     kUlxBga, "info Tarnwick: SW version: 1.10, chip revision: 32, chip mode=5\n"},
    {"8.31 is not the default line", {.major = 8, .minor = 31, .three_numbers = true, .revision = 0xFF},
     kUlxFpga, "info Tarnwick: SW version: 8.31.0, chip revision: 255, chip mode=1\n"},
    {"short answer of 60 bytes", {.major = 1, .minor = 10, .revision = 0x0F, .mode = 1, .long_answer = false},
     kUlxNuva, "info Tarnwick: SW version: 1.10, chip revision: 15, chip mode=1\n"},
};

// The query sends 01 1F FE 00, picks the layout by version and names the variant by revision.
TEST_F(UlxTest, VersionQueryReadsEachLayout) {
  for (const VersionCase &c : kVersionCases) {
    SCOPED_TRACE(c.what);
    sim_ulx_set_version(sim, c.answer);
    // Drops what earlier rounds sent, so the packet compared below is the one from this round.
    sim.clear_record();
    log_capture_begin();
    EXPECT_EQ(ulx_query_version(), c.expected);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(wire(1), kVersionPacket);
    EXPECT_EQ(ulx_version.major, c.answer.major);
    EXPECT_EQ(ulx_version.minor, c.answer.minor);
  }
}

// The chip names are indexed by the variant.
TEST(UlxNames, ChipNamesFollowThePlatformNumbers) {
  // The enumerators serve directly as array indexes, so renumbering UlxPlatform without reordering
  // the names breaks this test.
  EXPECT_STREQ(ulx_chip_names[kUlxFpga], "FPGA");
  EXPECT_STREQ(ulx_chip_names[kUlxBga], "BGA");
  EXPECT_STREQ(ulx_chip_names[kUlxNuva], "NUVA");
}

// Events before the answer that are not Command Completes are dropped without a word.
TEST_F(UlxTest, VersionQuerySkipsOtherEvents) {
  SimRule rule;
  rule.opcode = 0xFE1F;
  // The same Command Status makes ulx_wait_complete log "Previous command did not complete yet";
  // the query must leave no such line, which the exact log comparison below checks.
  rule.before = sim_h4_command_status(0, 0xFE1F);
  // Two parameter bytes are fewer than the three that make ulx_wait_complete fail as empty in
  // WaitCompleteCases, yet the query skips this event too.
  SimBytes vendor = sim_h4_event(0xFF, {0x01, 0x02});
  rule.before.insert(rule.before.end(), vendor.begin(), vendor.end());
  sim.add_rule(rule);
  sim_ulx_set_version(sim, {.major = 1, .minor = 11, .three_numbers = true, .revision = 0x0F});
  log_capture_begin();
  EXPECT_EQ(ulx_query_version(), kUlxNuva);
  EXPECT_EQ(log_capture_end(), "info Tarnwick: SW version: 1.11.0, chip revision: 15, chip mode=1\n");
}

// One unacceptable answer and its exact log line. When answer_follows is set, the test must read
// the late answer before it moves on.
struct BadAnswer {
  const char *what;
  SimRule rule;
  const char *log;
  bool answer_follows = false;  // the model's own answer is still on its way
};

// A Command Complete that does not fit fails the query with 255 and keeps the old version.
TEST_F(UlxTest, VersionQueryRejectsAWrongCommandComplete) {
  SimRule wrong_opcode{.opcode = 0xFE1F, .action = SimAction::WrongOpcode, .other_opcode = 0xFE20};
  SimRule bad_status{.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x0C};
  SimRule other_first{.opcode = 0xFE1F, .before = sim_h4_command_complete(0x0C03, {0x00})};
  // The injected event carries the right opcode and a zero status, so the packet count of 2 is the
  // one thing left to refuse. Silent keeps the model from adding its own answer, so nothing needs
  // draining afterwards.
  SimRule two_packets{.opcode = 0xFE1F, .before = sim_h4_command_complete(0xFE1F, {0x00, 1, 11}, 2),
                      .action = SimAction::Silent};
  // The logged bytes are the event code, parameter length, packet count, opcode low byte first,
  // and status. In the Reset case, 0xe 0x4 0x1 0x3 0xc 0x0 is a Command Complete with 4 parameter
  // bytes, 1 packet, opcode 0x0C03 and status 0.
  const BadAnswer cases[] = {
      {"another opcode", wrong_opcode,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x3d 0x1 0x20 0xfe 0x0], waiting for [0xfe1f] !\n"},
      {"a failed status", bad_status,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x3d 0x1 0x1f 0xfe 0xc], waiting for [0xfe1f] !\n"},
      {"a Command Complete of Reset first", other_first,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x3 0xc 0x0], waiting for [0xfe1f] !\n",
       true},
      {"two allowed packets", two_packets,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x6 0x2 0x1f 0xfe 0x0], waiting for [0xfe1f] !\n"},
  };
  for (const BadAnswer &c : cases) {
    SCOPED_TRACE(c.what);
    sim.clear_rules();
    sim.add_rule(c.rule);
    // Differs from the fixture's 8.32 and from the 1.11 in the two-packet answer, so a query that
    // stored a version before refusing it would show.
    ulx_version = {3, 4};
    log_capture_begin();
    // Cleared so that EBADMSG has to come from this call and not from the previous round.
    errno = 0;
    EXPECT_EQ(ulx_query_version(), kUlxQueryFailed);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(ulx_version.major, 3);
    EXPECT_EQ(ulx_version.minor, 4);
    if (c.answer_follows) {
      // Reads the real answer that the refused event arrived ahead of; left unread, it would be
      // taken as the reply to the next case's query.
      EXPECT_EQ(ulx_wait_complete(0xFE1F), 0);
    }
  }
}

// A version answer too short for its layout is refused instead of read as zeros.
TEST_F(UlxTest, VersionQueryRejectsAnAnswerTooShortForItsLayout) {
  sim_ulx_set_version(sim, {.major = 1, .minor = 11, .three_numbers = true, .revision = 0x20});
  // Eight bytes are kept, of which the expected message counts 4 as return bytes. The status still
  // passes, so the failure comes from the length check and not from the opcode or status check.
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Short, .keep = 4 + 4});
  log_capture_begin();
  EXPECT_EQ(ulx_query_version(), kUlxQueryFailed);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Version answer too short: 4 return bytes\n");
  EXPECT_EQ(ulx_version.major, 8);
}

// With no device open the write fails: "FAILED", 255, nothing changed.
TEST(UlxNoDevice, VersionQueryWithoutDeviceLogsFailed) {
  // This test does not use the fixture, so it closes the transport and sets the starting version
  // itself.
  transport_reset();
  ulx_version = {8, 32};
  log_capture_begin();
  EXPECT_EQ(ulx_query_version(), kUlxQueryFailed);
  std::string log = log_capture_end();
  // Only the end is compared, which lets other lines come before the final "FAILED".
  EXPECT_TRUE(log.ends_with("error Tarnwick: FAILED\n")) << log;
  EXPECT_EQ(ulx_version.major, 8);
  EXPECT_EQ(ulx_version.minor, 32);
}

// A line that closes instead of answering ends the query with 255 rather than a hang.
TEST_F(UlxTest, VersionQueryEndsWhenTheLineCloses) {
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::CloseLine});
  log_capture_begin();
  EXPECT_EQ(ulx_query_version(), kUlxQueryFailed);
  std::string log = log_capture_end();
  EXPECT_NE(log.find("error Tarnwick: Lost the controller while waiting for event 0x0E.\n"),
            std::string::npos)
      << log;
}

// Framing: type 01, opcode low byte first, length, parameters, in one write.
TEST_F(UlxTest, CommandPacketFraming) {
  const uint8_t seed[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  ASSERT_EQ(ulx_send_command(0xFE44, seed, sizeof seed), 0);
  EXPECT_EQ(ulx_wait_complete(0xFE44), 0);
  // The fourth byte is the parameter count, 24, and does not include the four header bytes.
  SimBytes expected = {0x01, 0x44, 0xFE, 24};
  expected.insert(expected.end(), seed, seed + sizeof seed);
  EXPECT_EQ(wire(1), expected);
  EXPECT_EQ(sim.snapshot().values[kSimUlxSeedKey], SimBytes(seed, seed + sizeof seed));

  // One byte more than the largest count, 255, that the single length byte can hold, so the call
  // must fail with EINVAL instead of sending a wrapped length of 0.
  uint8_t too_long[256] = {};
  errno = 0;
  EXPECT_EQ(ulx_send_command(0xFE44, too_long, sizeof too_long), -1);
  EXPECT_EQ(errno, EINVAL);
}

// One wait and its outcome. An error of 0 means errno is not checked, and answer_follows marks
// cases where the model's answer arrives after the event that failed the wait.
struct WaitCase {
  const char *what;
  SimRule rule;
  int result;
  int error;
  const char *log;
  bool answer_follows = false;
};

// The wait logs and skips foreign events, and fails on an empty event or a Command Complete that does not fit.
TEST_F(UlxTest, WaitCompleteCases) {
  SimBytes status_then_vendor = sim_h4_command_status(0, 0xFE1F);
  // Four parameter bytes are enough for the wait to log and skip this event; the table's last
  // case, with three, fails as empty instead.
  SimBytes vendor = sim_h4_event(0xFF, {0xAA, 0xBB, 0xCC, 0xDD});
  status_then_vendor.insert(status_then_vendor.end(), vendor.begin(), vendor.end());
  const WaitCase cases[] = {
      {"the answer", {.opcode = 0xFE1F}, 0, 0, ""},
      {"a Command Status first", {.opcode = 0xFE1F, .before = sim_h4_command_status(0, 0xFE1F)}, 0, 0,
       "error Tarnwick: EVNT: Previous command did not complete yet: 0F\n"},
      {"a Command Status and a vendor event first", {.opcode = 0xFE1F, .before = status_then_vendor}, 0, 0,
       "error Tarnwick: EVNT: Previous command did not complete yet: 0F\n"
       "error Tarnwick: EVNT: Previous command did not complete yet: FF\n"},
      {"a Command Complete for another opcode",
       {.opcode = 0xFE1F, .action = SimAction::WrongOpcode, .other_opcode = 0x0C03}, -1, EBADMSG,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x3d 0x1 0x3 0xc 0x0], waiting for [0xfe1f] !\n"},
      {"a non-zero status", {.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01}, -1, EBADMSG,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x3d 0x1 0x1f 0xfe 0x1], waiting for [0xfe1f] !\n"},
      {"an event of three bytes", {.opcode = 0xFE1F, .action = SimAction::Short, .keep = 3}, -1, EIO,
       "error Tarnwick: EVNT: Empty\n"},
      {"an empty event first", {.opcode = 0xFE1F, .before = sim_h4_event(0x0F, {})}, -1, EIO,
       "error Tarnwick: EVNT: Empty\n", true},
      {"a vendor event of three bytes first", {.opcode = 0xFE1F, .before = sim_h4_event(0xFF, {1, 2, 3})},
       -1, EIO, "error Tarnwick: EVNT: Empty\n", true},
  };
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.what);
    sim.clear_rules();
    sim.add_rule(c.rule);
    // Sent before the capture starts, so the compared log holds only what the wait writes.
    ASSERT_EQ(ulx_send_command(0xFE1F, nullptr, 0), 0);
    log_capture_begin();
    errno = 0;
    EXPECT_EQ(ulx_wait_complete(0xFE1F), c.result);
    // A successful call need not leave errno at any particular value, so it is checked for
    // failures only.
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(log_capture_end(), c.log);
    if (c.answer_follows) {
      // Takes the pending answer off the line so that the next case starts with nothing queued.
      EXPECT_EQ(ulx_wait_complete(0xFE1F), 0);
    }
  }
}

// A line that closes while the wait is blocked ends it with -1 instead of a hang.
TEST_F(UlxTest, WaitCompleteEndsWhenTheLineCloses) {
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::CloseLine});
  ASSERT_EQ(ulx_send_command(0xFE1F, nullptr, 0), 0);
  log_capture_begin();
  EXPECT_EQ(ulx_wait_complete(0xFE1F), -1);
  EXPECT_EQ(errno, EIO);
  std::string log = log_capture_end();
  // The wait reports a closed line with the same message and EIO as an empty event, whereas the
  // query logs "Lost the controller".
  EXPECT_NE(log.find("error Tarnwick: EVNT: Empty\n"), std::string::npos) << log;
}

}  // namespace
