// SPDX-License-Identifier: Apache-2.0
// The current-device record before, during and after an open.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "support/process.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace {

int fake_closes = 0;
void fake_close(int) {
  fake_closes++;
  transport_mark_closed();
}

// Puts a pipe on descriptor 0 so a stray read or write there would show.
class StdinProbe {
 public:
  StdinProbe() {
    saved_ = dup(0);
    if (pipe2(fds_, O_NONBLOCK) == 0) dup2(fds_[0], 0);
  }
  ~StdinProbe() {
    dup2(saved_, 0);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // True when nothing was read from descriptor 0 (the marker byte is still there).
  bool untouched() {
    char c;
    return read(fds_[0], &c, 1) == 1 && c == 'M';
  }
  void mark() { (void)!write(fds_[1], "M", 1); }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

}  // namespace

// A reset record is named "<NONE>", closed, and its operations fail without I/O.
TEST(TransportRecord, ResetRecordIsSafe) {
  transport_reset();
  EXPECT_STREQ(transport.name, "<NONE>");
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_EQ(transport.handle, 0);

  StdinProbe probe;
  probe.mark();
  uint8_t bytes[3] = {0x03, 0x0c, 0x00};
  uint8_t event[kEventBufferSize];
  size_t n = 99;
  const TransportOps &ops = transport.ops;
  errno = 0;
  EXPECT_EQ(ops.write_bytewise(transport.handle, bytes, 3), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(ops.write_raw(transport.handle, bytes, 3), -1);
  EXPECT_EQ(ops.send_command(transport.handle, bytes, 3), -1);
  EXPECT_EQ(ops.read_event(transport.handle, event, sizeof event, &n, 0), -1);
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(ops.poll_readable(transport.handle), 0);
  EXPECT_EQ(ops.set_speed(transport.handle, 115200), -1);
  EXPECT_EQ(ops.flush(transport.handle), -1);
  ops.spam(transport.handle);  // returns instead of looping
  ops.close(transport.handle);
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_TRUE(probe.untouched());
}

// The raw operations of a record that was never opened fail the same way and touch no descriptor.
TEST(TransportRecord, UnboundRawBytesFailWithoutIo) {
  transport_reset();
  StdinProbe probe;
  probe.mark();
  const uint8_t bytes[4] = {0x01, 0x2E, 0xFC, 0x00};
  uint8_t into[2] = {0xAA, 0xAA};
  log_capture_begin();
  errno = 0;
  EXPECT_EQ(transport.ops.write_once(transport.handle, bytes, sizeof bytes), -1);
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  EXPECT_EQ(transport.ops.read_raw(transport.handle, into, sizeof into, 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: write_once: no device has been opened\n"
            "error Tarnwick: read_raw: no device has been opened\n");
  EXPECT_EQ(into[0], 0xAA);
  EXPECT_TRUE(probe.untouched());
}

// The driver transport hands over whole packets: its raw read says there is
// no stream, at once, and touches no descriptor (its handle 0 is stdin).
TEST(TransportRecord, DriverHasNoRawStream) {
  StdinProbe probe;
  probe.mark();
  uint8_t into[2] = {0xAA, 0xAA};
  errno = 0;
  EXPECT_EQ(kKolvabtOps.read_raw(0, into, sizeof into, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(into[0], 0xAA);
  EXPECT_TRUE(probe.untouched());
}

// Binding opens the record; close clears only the open flag.
TEST(TransportRecord, CloseKeepsNameAndOperations) {
  transport_reset();
  TransportOps ops = kUnboundTransportOps;
  ops.close = fake_close;
  fake_closes = 0;
  transport_bind("UART - /dev/ttyX", 7, ops);
  EXPECT_EQ(transport.is_open, 1);
  EXPECT_EQ(transport.handle, 7);
  transport.ops.close(transport.handle);
  EXPECT_EQ(fake_closes, 1);
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_STREQ(transport.name, "UART - /dev/ttyX");
  EXPECT_EQ(transport.handle, 7);
  EXPECT_EQ(transport.ops.close, &fake_close);
  transport_reset();
}

// spam with no device open says so instead of touching any descriptor.
TEST(TransportRecord, SpamWithoutDeviceRefuses) {
  auto r = testsupport::run_tarnwick({"-c", "spam"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Device not open yet, use 'device' to open it.\nspam returned 1\n");
}

// The record says what it drives; only a UART binding counts as the current UART.
TEST(TransportRecord, BindingSaysWhatTheRecordDrives) {
  struct Row {
    const char *name;
    bool driver;
    bool uart_current;
  };
  const Row rows[] = {{"UART - /dev/ttyX", false, true}, {"kernel driver", true, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    transport_reset();
    EXPECT_EQ(transport.bound_to, TransportBinding::None);
    TransportOps ops = kUnboundTransportOps;
    ops.close = fake_close;
    if (row.driver)
      transport_bind(row.name, 0, ops, TransportBinding::Driver);
    else
      transport_bind(row.name, 7, ops);  // existing callers bind a UART
    EXPECT_EQ(transport.is_open, 1);
    EXPECT_EQ(transport.bound_to, row.driver ? TransportBinding::Driver : TransportBinding::Uart);
    EXPECT_EQ(uart_is_current(), row.uart_current);
    transport.ops.close(transport.handle);
    EXPECT_EQ(transport.is_open, 0);
    EXPECT_EQ(transport.bound_to, TransportBinding::None);
    EXPECT_FALSE(uart_is_current());
  }
  transport_reset();
}
