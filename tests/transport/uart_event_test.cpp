// SPDX-License-Identifier: Apache-2.0
// Reading events off the UART: framing, dropped packets and every failure path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "base/deadline.h"
#include "base/log.h"
#include "sim/sim.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/uart_io.h"
#include "transport/wait_limit.h"

using testsupport::capture_stderr;
using testsupport::SimUartTest;

namespace {

const SimBytes kResetComplete = sim_h4_command_complete(0x0C03, {0x00});

SimBytes join(std::initializer_list<SimBytes> parts) {
  SimBytes out;
  for (const SimBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ReadResult {
  int status;
  int err;
  size_t length;
  SimBytes event;  // length + 2 bytes on success
  std::string err_text;
};

ReadResult read_one(int fd, size_t capacity = kEventBufferSize) {
  ReadResult r{};
  uint8_t buffer[kEventBufferSize] = {};
  r.err_text = capture_stderr([&] {
    r.status = uart_get_hci_event(fd, buffer, capacity, &r.length, wait_limit_deadline_ms());
    r.err = errno;
  });
  if (r.status == 0) r.event.assign(buffer, buffer + r.length + 2);
  return r;
}

}  // namespace

// Noise bytes ahead of an event are skipped silently, whatever their value.
TEST_F(SimUartTest, NoiseBeforeAnEventIsDroppedWithoutAMessage) {
  const SimBytes noises[] = {{0x00}, {0x01}, {0x05}, {0xFF}, {0x00, 0x01, 0x05, 0xFF, 0x01, 0x01}};
  for (const SimBytes &noise : noises) {
    SCOPED_TRACE(testing::PrintToString(noise));
    sim.send(join({noise, kResetComplete}));
    ReadResult r = read_one(transport.handle);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(r.event, SimBytes(kResetComplete.begin() + 1, kResetComplete.end()));
    EXPECT_EQ(r.err_text, "");
  }
}

// An ACL or SCO packet before an event costs one notice and its whole payload.
TEST_F(SimUartTest, DataPacketsBeforeAnEventAreReadAndDropped) {
  const SimBytes packets[] = {
      sim_h4_acl(0x0001, {0x04, 0x0E, 0x01}),  // event-like bytes inside the payload
      sim_h4_acl(0x0002, SimBytes(600, 0x04)),
      sim_h4_sco(0x0003, {0x04, 0x0E}),
      sim_h4_sco(0x0004, SimBytes(255, 0x01)),
  };
  for (const SimBytes &packet : packets) {
    SCOPED_TRACE(packet.size());
    sim.send(join({packet, kResetComplete}));
    ReadResult r = read_one(transport.handle);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.event, SimBytes(kResetComplete.begin() + 1, kResetComplete.end()));
    EXPECT_EQ(r.err_text, "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n");
  }
}

// Empty events and empty data payloads are malformed: -1 and the perror line.
TEST_F(SimUartTest, EmptyBodiesFail) {
  struct Case {
    SimBytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {sim_h4_event(0x0E, {}), "read() H4_HCI_EVENT body: Input/output error\n"},
      {sim_h4_acl(1, {}),
       "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\nread() H4_HCI_DATA body: Input/output error\n"},
      {sim_h4_sco(1, {}),
       "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\nread() H4_HCI_DATA body: Input/output error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    sim.send(c.bytes);
    ReadResult r = read_one(transport.handle);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, EIO);
    EXPECT_EQ(r.err_text, c.message);
    // The stream is still in step: the next event reads cleanly.
    sim.send(kResetComplete);
    EXPECT_EQ(read_one(transport.handle).status, 0);
  }
}

// An event larger than the buffer is refused and its parameters stay unread.
TEST_F(SimUartTest, EventLargerThanTheBufferLeavesItsParameters) {
  // The nine parameter bytes are themselves a complete event.
  const SimBytes inner = sim_h4_command_complete(0x1001, {0x00, 0x01, 0x02});
  ASSERT_EQ(inner.size(), 9u);
  sim.send(join({sim_h4_event(0x0E, inner)}));
  ReadResult r = read_one(transport.handle, 10);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err_text, "buffer passed into uart_get_hci_event is too small to hold 11 bytes\n");
  ReadResult next = read_one(transport.handle);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(next.event, SimBytes(inner.begin() + 1, inner.end()));
}

// A buffer that is exactly large enough takes the event.
TEST_F(SimUartTest, EventThatFillsTheBufferExactly) {
  SimBytes params(8, 0x5A);
  sim.send(sim_h4_event(0xFF, params));
  ReadResult r = read_one(transport.handle, 10);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 8u);
}

// A closed line ends the read with ENOTCONN and the read() log line.
TEST_F(SimUartTest, ClosedLineEndsTheRead) {
  sim.close_line();
  log_capture_begin();
  ReadResult r = read_one(transport.handle);
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, ENOTCONN);
  EXPECT_NE(log.find("error Tarnwick: read() returned"), std::string::npos) << log;
}

// A failed read is logged with its own errno and what it means; a line that is gone gives ENOTCONN.
TEST(UartLine, FailedReadLogsItsOwnErrno) {
  enum class Line { HungUpPty, ClosedSocket, Directory };
  struct Case {
    const char *label;
    Line line;
    std::string log;
    int err;
  };
  const Case cases[] = {
      {"pty hung up", Line::HungUpPty, "error Tarnwick: read() returned 0 (end of file)\n", ENOTCONN},
      {"socket closed", Line::ClosedSocket, "error Tarnwick: read() returned 0 (end of file)\n", ENOTCONN},
      {"not a stream", Line::Directory,
       "error Tarnwick: read() returned " + std::to_string(EISDIR) + " (" + strerror(EISDIR) + ")\n", EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Sim sim;
    int pair[2] = {-1, -1};
    int fd = -1;
    switch (c.line) {
      case Line::HungUpPty:
        ASSERT_EQ(sim.start(), 0);
        fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        sim.close_line();
        break;
      case Line::ClosedSocket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fd = pair[0];
        close(pair[1]);
        break;
      case Line::Directory:
        fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        break;
    }
    ASSERT_GE(fd, 0);
    errno = ENOTCONN;  // a stale value must not be reported
    log_capture_begin();
    ReadResult r = read_one(fd);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, c.err);
    close(fd);
  }
}

// A line cut inside an event header or body ends with the matching perror line
// and ENOTCONN, the sign that the line is gone.
TEST(UartLine, LineCutInsideAnEvent) {
  const SimBytes event = sim_h4_command_complete(0x1001, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    size_t keep;
    const char *message;
  };
  const Case cases[] = {
      {2, "read() H4_HCI_EVENT header: "},
      {3, "read() H4_HCI_EVENT body: "},
      {event.size() - 1, "read() H4_HCI_EVENT body: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keep);
    Sim cut;
    ASSERT_EQ(cut.start(), 0);
    ASSERT_EQ(uart_open(cut.path().c_str(), 115200), 0);
    int fd = transport.handle;
    cut.add_rule({.opcode = 0x1001, .before = SimBytes(event.begin(), event.begin() + static_cast<long>(c.keep)),
                  .action = SimAction::CloseLine});
    const uint8_t command[] = {0x01, 0x10, 0x00};
    uart_send_command(fd, command, sizeof command);
    ReadResult r = read_one(fd);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, ENOTCONN);
    // The error text is the system's (end of file or EIO from the hang-up).
    EXPECT_THAT(r.err_text, testing::StartsWith(c.message));
    transport.ops.close(fd);
  }
}

// Framing does not depend on how the controller's bytes are split in time.
TEST(UartFraming, EveryChunkSplitGivesTheSameEvent) {
  const SimBytes stream = join({{0x00, 0xFF}, sim_h4_acl(7, {1, 2, 3}), sim_h4_sco(8, {9}),
                                sim_h4_command_complete(0x0C14, {0x00, 'a', 'b', 0x00})});
  for (size_t split = 1; split < stream.size(); split++) {
    SCOPED_TRACE(split);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread writer([&] {
      ssize_t ignored = write(pair[1], stream.data(), split);
      // Let the reader take the first part before the rest arrives.
      int pending = 1;
      while (pending > 0 && ioctl(pair[0], FIONREAD, &pending) == 0) std::this_thread::yield();
      ignored = write(pair[1], stream.data() + split, stream.size() - split);
      (void)ignored;
    });
    ReadResult r = read_one(pair[0]);
    writer.join();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.event, (SimBytes{0x0E, 0x07, 0x01, 0x14, 0x0C, 0x00, 'a', 'b', 0x00}));
    close(pair[0]);
    close(pair[1]);
  }
}

// Two events that arrive together are read off the line at once, but each read
// hands over one: the second waits for the next reader, and poll_readable sees
// it though the line itself is empty.
TEST_F(SimUartTest, EventsThatCameTogetherAreHandedOverOneAtATime) {
  const SimBytes vendor = sim_h4_event(0xFF, {0x01, 0x02, 0x03});
  sim.send(join({kResetComplete, vendor, {'4', '2'}}));
  // A guard against a hang, not a timing check: all of it waits in the line.
  for (int i = 0; i < 5000 && sim.host_pending() < 15; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ReadResult first = read_one(transport.handle);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.event, SimBytes(kResetComplete.begin() + 1, kResetComplete.end()));
  EXPECT_EQ(sim.host_pending(), 0);  // the line gave up all of it
  EXPECT_EQ(transport.ops.poll_readable(transport.handle), 1);
  ReadResult second = read_one(transport.handle);
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.event, SimBytes(vendor.begin() + 1, vendor.end()));
  // What follows the events goes to a plain reader of the line, as it came.
  uint8_t digits[2] = {};
  EXPECT_EQ(uart_io_read(transport.handle, digits, 1), 1);
  EXPECT_EQ(uart_io_read(transport.handle, digits + 1, 1), 1);
  EXPECT_EQ(SimBytes(digits, digits + 2), (SimBytes{'4', '2'}));
  EXPECT_EQ(transport.ops.poll_readable(transport.handle), 0);
}

// A flush discards the bytes already taken off the line with those still in it.
TEST_F(SimUartTest, FlushDiscardsWhatWasReadAhead) {
  sim.send(join({kResetComplete, sim_h4_event(0xFF, {0x09})}));
  for (int i = 0; i < 5000 && sim.host_pending() < 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(read_one(transport.handle).status, 0);
  ASSERT_EQ(transport.ops.poll_readable(transport.handle), 1);
  transport.ops.flush(transport.handle);
  EXPECT_EQ(transport.ops.poll_readable(transport.handle), 0);
  sim.send(kResetComplete);
  ReadResult next = read_one(transport.handle);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(next.event, SimBytes(kResetComplete.begin() + 1, kResetComplete.end()));
}

// A deadline bounds the wait for bytes, not the taking of bytes already there:
// once it has passed a silent line fails the read at once (ETIMEDOUT, which the
// waits tell as the wait limit), while an event that came is still read.
TEST_F(SimUartTest, PassedDeadlineEndsTheWaitButNotTheRead) {
  const uint64_t passed = monotonic_ms() - 1;
  uint8_t buffer[kEventBufferSize] = {};
  size_t length = 0;
  log_capture_begin();
  EXPECT_EQ(uart_get_hci_event(transport.handle, buffer, sizeof buffer, &length, passed), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: read() returned " + std::to_string(ETIMEDOUT) + " (" + strerror(ETIMEDOUT) + ")\n");

  sim.send(kResetComplete);
  // A guard against a hang, not a timing check: the event waits in the line.
  for (int i = 0; i < 5000 && sim.host_pending() < 7; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ReadResult r{};
  r.err_text = capture_stderr([&] { r.status = uart_get_hci_event(transport.handle, buffer, sizeof buffer, &r.length, passed); });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(SimBytes(buffer, buffer + r.length + 2), SimBytes(kResetComplete.begin() + 1, kResetComplete.end()));
  EXPECT_EQ(r.err_text, "");
}
