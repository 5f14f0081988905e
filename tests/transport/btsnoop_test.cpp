// SPDX-License-Identifier: Apache-2.0
// TARNWICK_BTSNOOP: what crosses the UART is written as btsnoop H4 records, noise and cut packets included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "support/btsnoop_file.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "support/unsafe_paths.h"
#include "transport/btsnoop.h"
#include "transport/transport.h"

using testsupport::read_snoop;
using testsupport::SnoopFile;
using testsupport::SnoopRecord;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kHeader = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

struct Expected {
  bool received;
  Bytes bytes;
};

void expect_records(const SnoopFile &file, const std::vector<Expected> &expected) {
  ASSERT_TRUE(file.valid);
  EXPECT_EQ(file.header, kHeader);
  ASSERT_EQ(file.records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    const SnoopRecord &r = file.records[i];
    EXPECT_EQ(r.received(), expected[i].received);
    EXPECT_EQ(r.bytes, expected[i].bytes);
    EXPECT_EQ(r.original_length, r.bytes.size());
    bool command_or_event = r.bytes[0] == 0x01 || r.bytes[0] == 0x04;
    EXPECT_EQ((r.flags & 2) != 0, command_or_event);
  }
}

// A trace file in a private directory; tracing is off again afterwards.
class TraceFile {
 public:
  TraceFile() : path(dir.path() + "/trace.snoop") {
    btsnoop_reset();
    setenv("TARNWICK_BTSNOOP", path.c_str(), 1);
  }
  ~TraceFile() {
    btsnoop_reset();
    unsetenv("TARNWICK_BTSNOOP");
  }
  testsupport::TempDir dir;
  std::string path;
};

class BtsnoopUart : public testsupport::SimUartTest {
 protected:
  TraceFile trace;
};

}  // namespace

// A command and its Command Complete become two records, each direction flagged, stamped with the wall clock.
TEST_F(BtsnoopUart, ExchangeIsTracedBothWays) {
  uint64_t before = testsupport::snoop_time(testsupport::unix_now_us());
  auto r = testsupport::run_line("hci reset");
  uint64_t after = testsupport::snoop_time(testsupport::unix_now_us());
  ASSERT_EQ(r.status, 0) << r.err;
  SnoopFile file = read_snoop(trace.path);
  expect_records(file, {{false, kReset}, {true, kResetComplete}});
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_GE(file.records[0].timestamp_us, before);
  EXPECT_LE(file.records[0].timestamp_us, file.records[1].timestamp_us);
  EXPECT_LE(file.records[1].timestamp_us, after);
}

// Noise bytes and a data packet ahead of the event are recorded as they came, not dropped.
TEST_F(BtsnoopUart, NoiseAndDataAreRecordedAsTheyCame) {
  Bytes acl = sim_h4_acl(0x0001, {0xAB, 0xCD});
  SimRule rule;
  rule.opcode = 0x0C03;
  rule.before = {0x00, 0xFF};
  rule.before.insert(rule.before.end(), acl.begin(), acl.end());
  sim.add_rule(rule);
  auto r = testsupport::run_line("hci reset");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_records(read_snoop(trace.path),
                 {{false, kReset}, {true, {0x00}}, {true, {0xFF}}, {true, acl}, {true, kResetComplete}});
}

// An event cut by a closing line is recorded as far as it got, and the trace stays readable.
TEST_F(BtsnoopUart, CutEventIsRecordedAsFarAsItGot) {
  testsupport::cut_reset_reply(sim, 5);
  testsupport::run_line("hci reset");
  expect_records(read_snoop(trace.path), {{false, kReset}, {true, Bytes(kResetComplete.begin(), kResetComplete.begin() + 5)}});
}

// Without TARNWICK_BTSNOOP nothing is written anywhere.
TEST_F(BtsnoopUart, UnsetWritesNothing) {
  unsetenv("TARNWICK_BTSNOOP");
  btsnoop_reset();
  auto r = testsupport::run_line("hci reset");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testsupport::file_exists(trace.path));
}

// The UART framing of the trace does not depend on how reads split the bytes.
TEST(BtsnoopStream, SplitAtEveryOffsetGivesTheSameRecords) {
  const Bytes acl = {0x02, 0x01, 0x00, 0x02, 0x00, 0xAA, 0xBB};
  const Bytes sco = {0x03, 0x01, 0x00, 0x01, 0xCC};
  const Bytes empty_event = {0x04, 0x13, 0x00};
  Bytes stream = {0x55};
  for (const Bytes *p : {&kResetComplete, &acl, &sco, &empty_event}) stream.insert(stream.end(), p->begin(), p->end());
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TraceFile trace;
    btsnoop_stream(BtsnoopDirection::Received, stream.data(), static_cast<ssize_t>(cut));
    btsnoop_stream(BtsnoopDirection::Received, stream.data() + cut, static_cast<ssize_t>(stream.size() - cut));
    expect_records(read_snoop(trace.path),
                   {{true, {0x55}}, {true, kResetComplete}, {true, acl}, {true, sco}, {true, empty_event}});
  }
}

// Sent bytes frame as commands; an event type byte from the host is noise; a failed write cuts the packet.
TEST(BtsnoopStream, SentStreamAndAFailedWrite) {
  TraceFile trace;
  const Bytes sent = {0x04, 0x01, 0x03, 0x0C, 0x00, 0x01, 0x01, 0x10};
  for (uint8_t byte : sent) btsnoop_stream(BtsnoopDirection::Sent, &byte, 1);
  errno = EINTR;  // an interrupted write is retried, not a cut
  btsnoop_stream(BtsnoopDirection::Sent, nullptr, -1);
  errno = EIO;
  btsnoop_stream(BtsnoopDirection::Sent, nullptr, -1);
  EXPECT_EQ(errno, EIO);  // the caller still reports its own error
  expect_records(read_snoop(trace.path), {{false, {0x04}}, {false, kReset}, {false, {0x01, 0x01, 0x10}}});
}

// A second program run appends to a trace it finds; a file that is no trace is left as it was.
TEST(BtsnoopFile, AppendsToATraceAndLeavesOtherFilesAlone) {
  TraceFile trace;
  btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
  btsnoop_reset();
  btsnoop_packet(BtsnoopDirection::Received, kResetComplete.data(), kResetComplete.size());
  expect_records(read_snoop(trace.path), {{false, kReset}, {true, kResetComplete}});

  btsnoop_reset();
  std::string other = trace.dir.write("notes.txt", "my notes\n");
  setenv("TARNWICK_BTSNOOP", other.c_str(), 1);
  std::string err = testsupport::capture_stderr(
      [&] { btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size()); });
  EXPECT_EQ(testsupport::read_file(other), "my notes\n");
  EXPECT_EQ(err, "tarnwick: will not overwrite " + other + ": File exists; no HCI trace is written\n");
}

// A trace that cannot be created says so once and the exchange goes on.
TEST(BtsnoopFile, UnwritablePathIsReportedOnce) {
  TraceFile trace;
  std::string missing = trace.dir.path() + "/no/such/dir/t.snoop";
  setenv("TARNWICK_BTSNOOP", missing.c_str(), 1);
  std::string err = testsupport::capture_stderr([&] {
    btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
    btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
  });
  EXPECT_EQ(err, "tarnwick: cannot open trace " + missing + ": No such file or directory; no HCI trace is written\n");
}

// A trace path that is a link, a FIFO, a file of another user or a second
// link of a file is reported once and left as it was; the exchange goes on.
TEST(BtsnoopFile, UnsafePathIsReportedOnceAndLeftAlone) {
  for (const testsupport::UnsafePath &row : testsupport::kUnsafePaths) {
    SCOPED_TRACE(row.kind);
    TraceFile trace;
    row.make(trace.dir.path(), trace.path);
    auto before = testsupport::snapshot(trace.dir.path());
    std::string err = testsupport::capture_stderr([&] {
      btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
      btsnoop_packet(BtsnoopDirection::Received, kResetComplete.data(), kResetComplete.size());
    });
    EXPECT_EQ(err, "tarnwick: cannot open trace " + trace.path + ": " + row.reason + "; no HCI trace is written\n");
    EXPECT_EQ(testsupport::snapshot(trace.dir.path()), before);
  }
}

// A new trace is made 0600 whatever the umask; an empty file of our own is taken.
TEST(BtsnoopFile, NewTraceIsPrivateAndAnEmptyFileOfOursIsTaken) {
  TraceFile trace;
  mode_t old_mask = umask(0);
  btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(trace.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  expect_records(read_snoop(trace.path), {{false, kReset}});

  btsnoop_reset();
  std::string empty = trace.dir.write("empty.snoop", "");
  setenv("TARNWICK_BTSNOOP", empty.c_str(), 1);
  btsnoop_packet(BtsnoopDirection::Sent, kReset.data(), kReset.size());
  expect_records(read_snoop(empty), {{false, kReset}});
}
