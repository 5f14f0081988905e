// SPDX-License-Identifier: Apache-2.0
// Opening the UART: the three failure messages, the record, the name cut,
// the line settings, and the write paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.h"
#include "sim/sim.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/uart_line.h"

using testsupport::SimUartTest;
using testsupport::TempDir;

namespace {

int open_descriptor_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count;
}

// Opens name and returns the log lines of the attempt.
std::string open_and_log(const std::string &name, int *status) {
  log_capture_begin();
  *status = uart_open(name.c_str(), 115200);
  return log_capture_end();
}

class UartOpen : public ::testing::Test {
 protected:
  void SetUp() override { transport_reset(); }
  void TearDown() override {
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
  }
  TempDir dir;
};

}  // namespace

// Each kind of open failure is logged with its message, closes what it
// opened and leaves the record as it was.
TEST_F(UartOpen, FailuresMapOntoTheThreeMessages) {
  std::string file = dir.write("plain-file", "not a terminal");
  std::string subdir = dir.make_dir("a-directory");
  struct Case {
    std::string name;
    std::string log;
  };
  const Case cases[] = {
      {dir.path() + "/missing", "error Tarnwick: ioctl(CTLIOCGINFO, " + dir.path() +
                                    "/missing) failed (error = No such file or directory)\n"},
      {file + "/below-a-file",
       "error Tarnwick: ioctl(CTLIOCGINFO, " + file + "/below-a-file) failed (error = Not a directory)\n"},
      {file, "error Tarnwick: connect(" + file + ") failed (error = Inappropriate ioctl for device)\n"},
      {subdir, "error Tarnwick: connect(" + subdir + ") failed (error = Is a directory)\n"},
      {"/dev/null", "error Tarnwick: connect(/dev/null) failed (error = Inappropriate ioctl for device)\n"},
  };
  snprintf(transport.name, sizeof transport.name, "%s", "UART - earlier");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int before = open_descriptor_count();
    int status = 0;
    EXPECT_EQ(open_and_log(c.name, &status), c.log);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_STREQ(transport.name, "UART - earlier");
    EXPECT_EQ(transport.is_open, 0);
  }
}

// Running out of descriptors is the resource failure.
TEST_F(UartOpen, NoDescriptorLeftIsTheSocketMessage) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int next = dup(0);
  close(next);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next);
  setrlimit(RLIMIT_NOFILE, &tight);
  int status = 0;
  std::string log = open_and_log(sim.path(), &status);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(log, "error Tarnwick: socket failed (error = Too many open files)\n");
}

// A successful open binds the record with the name, and close keeps the name.
TEST_F(UartOpen, RecordNamesTheDeviceAndKeepsItAfterClose) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  EXPECT_EQ(std::string(transport.name), "UART - " + sim.path());
  EXPECT_EQ(transport.is_open, 1);
  // The descriptor is blocking once open.
  EXPECT_EQ(fcntl(transport.handle, F_GETFL) & O_NONBLOCK, 0);
  transport.ops.close(transport.handle);
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_EQ(std::string(transport.name), "UART - " + sim.path());
  // A failed open after that still shows the closed device.
  int status = 0;
  open_and_log(dir.path() + "/missing", &status);
  EXPECT_EQ(std::string(transport.name), "UART - " + sim.path());
}

// Names are cut to 95 characters for the open; the record keeps the name as
// given, up to 1022 characters of text.
TEST_F(UartOpen, LongNamesAreCutForTheOpen) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  std::string base = dir.path() + "/";
  std::string cut = base + std::string(kUartNameField - 1 - base.size(), 'n');
  ASSERT_EQ(cut.size(), 95u);
  ASSERT_EQ(symlink(sim.path().c_str(), cut.c_str()), 0);

  struct Case {
    std::string name;
    std::string record;
  };
  const std::string hundred = cut + "12345";
  const std::string huge = cut + std::string(2000, 'x');
  const Case cases[] = {
      {hundred, "UART - " + hundred},
      {huge, ("UART - " + huge).substr(0, 1022)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size());
    ASSERT_EQ(uart_open(c.name.c_str(), 115200), 0);
    EXPECT_EQ(std::string(transport.name), c.record);
    transport.ops.close(transport.handle);
  }
  // Without the cut name present the lookup fails with the name as given.
  unlink(cut.c_str());
  int status = 0;
  std::string log = open_and_log(hundred, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(log, "error Tarnwick: ioctl(CTLIOCGINFO, " + hundred +
                     ") failed (error = No such file or directory)\n");
}

// The speed, raw mode and flow control read back from the terminal.
TEST_F(SimUartTest, SetSpeedAppliesTheLineSettings) {
  for (uint32_t speed : {115200u, 921600u, 1500000u, 2400000u, 3000000u, 57600u}) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(transport.ops.set_speed(transport.handle, speed), 0);
    UartLineSettings line{};
    ASSERT_EQ(sim.host_line(&line), 0);
    EXPECT_EQ(line.input_speed, speed);
    EXPECT_EQ(line.output_speed, speed);
    EXPECT_TRUE(line.raw);
    EXPECT_TRUE(line.ignpar);
    EXPECT_TRUE(line.cs8);
    EXPECT_TRUE(line.cread);
    EXPECT_TRUE(line.clocal);
    EXPECT_TRUE(line.crtscts);
    EXPECT_FALSE(line.parity);
    EXPECT_FALSE(line.two_stop);
    EXPECT_FALSE(line.hupcl);
  }
}

// A speed with a constant of its own is set by that constant, so the tools
// that take the line over later (stty, btattach) read the speed back; any
// other rate is still set exactly.
TEST_F(SimUartTest, StandardSpeedsReadBackWithoutTermios2) {
  struct Case {
    uint32_t speed;
    speed_t code;
  };
  constexpr speed_t kOther = 0010000;  // BOTHER, which <termios.h> leaves out
  for (const Case &c : {Case{115200, B115200}, Case{921600, B921600}, Case{3000000, B3000000},
                        Case{2400000, kOther}}) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(transport.ops.set_speed(transport.handle, c.speed), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(transport.handle, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.code);
    EXPECT_EQ(cfgetispeed(&t), c.code);
    UartLineSettings line{};
    ASSERT_EQ(sim.host_line(&line), 0);
    EXPECT_EQ(line.output_speed, c.speed);
    EXPECT_EQ(line.input_speed, c.speed);
  }
}

// The open itself applies the requested speed.
TEST_F(UartOpen, OpenAppliesTheRequestedSpeed) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_EQ(uart_open(sim.path().c_str(), 3000000), 0);
  UartLineSettings line{};
  ASSERT_EQ(sim.host_line(&line), 0);
  EXPECT_EQ(line.output_speed, 3000000u);
  EXPECT_TRUE(line.crtscts);
}

// The open sets the line up from the settings its terminal check read: the
// same line as a set_speed afterwards, with what neither touches kept.
TEST_F(UartOpen, OpenSetsTheLineAsSetSpeedDoes) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  int other = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(other, &before), 0);
  before.c_cc[VINTR] = 0x11;
  before.c_oflag |= ONLCR;
  ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);

  ASSERT_EQ(uart_open(sim.path().c_str(), 921600), 0);
  termios opened{}, again{};
  ASSERT_EQ(tcgetattr(transport.handle, &opened), 0);
  ASSERT_EQ(uart_set_speed(transport.handle, 921600), 0);
  ASSERT_EQ(tcgetattr(transport.handle, &again), 0);
  close(other);
  EXPECT_EQ(opened.c_cc[VINTR], 0x11);
  EXPECT_NE(opened.c_oflag & ONLCR, 0u);
  EXPECT_EQ(opened.c_iflag, again.c_iflag);
  EXPECT_EQ(opened.c_oflag, again.c_oflag);
  EXPECT_EQ(opened.c_cflag, again.c_cflag);
  EXPECT_EQ(opened.c_lflag, again.c_lflag);
  EXPECT_EQ(0, memcmp(opened.c_cc, again.c_cc, sizeof opened.c_cc));
  EXPECT_EQ(cfgetospeed(&opened), static_cast<speed_t>(B921600));
}

// set_speed on a descriptor that is no terminal reports nothing and returns 0.
TEST(UartSetSpeed, FailuresAreNotReported) {
  int fd = open("/dev/null", O_RDWR);
  log_capture_begin();
  EXPECT_EQ(uart_set_speed(fd, 115200), 0);
  EXPECT_EQ(log_capture_end(), "");
  close(fd);
}

// HCI Reset goes out as the type byte and three command bytes, one write each.
TEST(UartSendCommand, OneWritePerByte) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const uint8_t reset[] = {0x03, 0x0C, 0x00};
  EXPECT_EQ(uart_send_command(pair[0], reset, sizeof reset), 0);
  close(pair[0]);
  // A sequenced-packet socket keeps the boundary of every write.
  std::vector<SimBytes> writes;
  uint8_t buf[16];
  ssize_t r;
  while ((r = recv(pair[1], buf, sizeof buf, 0)) > 0) writes.emplace_back(buf, buf + r);
  close(pair[1]);
  EXPECT_EQ(writes, (std::vector<SimBytes>{{0x01}, {0x03}, {0x0C}, {0x00}}));
}

// write_raw sends its bytes in one write; write_bytewise one byte per write.
TEST(UartWrite, ChunkSizes) {
  const uint8_t bytes[] = {0x01, 0x4C, 0xFC, 0x02, 0xAA, 0xBB};
  struct Case {
    int (*write)(int, const uint8_t *, size_t);
    size_t writes;
  };
  const Case cases[] = {{uart_write_raw, 1}, {uart_write_bytewise, sizeof bytes}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.writes);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    EXPECT_EQ(c.write(pair[0], bytes, sizeof bytes), 0);
    close(pair[0]);
    SimBytes all;
    size_t count = 0;
    uint8_t buf[16];
    ssize_t r;
    while ((r = recv(pair[1], buf, sizeof buf, 0)) > 0) {
      all.insert(all.end(), buf, buf + r);
      count++;
    }
    close(pair[1]);
    EXPECT_EQ(count, c.writes);
    EXPECT_EQ(all, SimBytes(bytes, bytes + sizeof bytes));
  }
}

// A write of nothing succeeds and puts nothing on the wire.
TEST_F(SimUartTest, ZeroByteWriteSendsNothing) {
  EXPECT_EQ(transport.ops.write_raw(transport.handle, nullptr, 0), 0);
  EXPECT_EQ(transport.ops.write_bytewise(transport.handle, nullptr, 0), 0);
  const uint8_t reset[] = {0x03, 0x0C, 0x00};
  transport.ops.send_command(transport.handle, reset, sizeof reset);
  EXPECT_EQ(wire(1), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
}

// A failed write is logged with its sizes and the error; a type byte that
// fails is the command's failure at once, errno kept, no body written.
TEST_F(SimUartTest, WritesToAClosedLineFail) {
  sim.close_line();
  const uint8_t bytes[] = {0x03, 0x0C, 0x00};
  log_capture_begin();
  EXPECT_EQ(transport.ops.write_raw(transport.handle, bytes, sizeof bytes), -1);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Error writing 3 bytes 0 / 3 to device: Input/output error\n");
  log_capture_begin();
  errno = 0;
  EXPECT_EQ(transport.ops.send_command(transport.handle, bytes, sizeof bytes), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Error writing bytes : (-1/3), errno is 5\n");
}

// poll_readable never waits: 0 with nothing pending, 1 once a byte is there.
TEST_F(SimUartTest, PollReadableReportsPendingInput) {
  EXPECT_EQ(transport.ops.poll_readable(transport.handle), 0);
  sim.send({0x04});
  // The byte reaches the host asynchronously; poll until it shows.
  int ready = 0;
  for (int i = 0; i < 100000 && !ready; i++) ready = transport.ops.poll_readable(transport.handle);
  EXPECT_EQ(ready, 1);
  transport.ops.flush(transport.handle);
  EXPECT_EQ(transport.ops.poll_readable(transport.handle), 0);
}

// A pty has no modem lines: the CTS report fails cleanly.
TEST_F(SimUartTest, CtsReportOnAPtyFails) {
  log_capture_begin();
  EXPECT_NE(uart_report_cts(transport.handle), 0);
  std::string log = log_capture_end();
  EXPECT_THAT(log, testing::StartsWith("error Tarnwick: "));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("CTS is")));
}
