// SPDX-License-Identifier: Apache-2.0
// One owner per UART: a second program is refused with a message and the first goes on undisturbed.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/sim.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/uart_line.h"

namespace {

uint32_t host_speed(Sim &sim) {
  UartLineSettings line{};
  return sim.host_line(&line) == 0 ? line.output_speed : 0;
}

size_t resets(Sim &sim) {
  size_t n = 0;
  for (uint16_t op : sim.commands()) n += op == 0x0C03;
  return n;
}

// errno of an open of path by another user (nobody) when run as root, else by this one.
int open_errno_of_another_program(const std::string &path) {
  int status = 0;
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(200);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// While one tarnwick holds the line, a second is refused with status 3 and never touches it.
TEST(UartOwner, SecondProgramIsRefusedAndTheFirstGoesOn) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  testsupport::PtySession first(TARNWICK_BIN, {});
  ASSERT_TRUE(first.wait_for("tarnwick-> "));
  first.type("device -d " + sim.path() + " -s 921600\n");
  ASSERT_TRUE(first.wait_for("Opening " + sim.path() + " @ 921600 baud."));
  // The prompt after the command, not the one before it.
  ASSERT_TRUE(first.wait_for_after("tarnwick-> ", first.output().find("Opening " + sim.path())));
  ASSERT_EQ(host_speed(sim), 921600u) << first.output();

  for (const char *strict : {"1", "0"}) {
    SCOPED_TRACE(std::string("TARNWICK_STRICT=") + strict);
    auto second = testsupport::run_tarnwick({"-c", "device -d " + sim.path() + "\nhci reset"},
                                            {.env = {{"TARNWICK_STRICT", strict}}});
    EXPECT_EQ(second.status, std::string(strict) == "1" ? 3 : 0);
    EXPECT_EQ(second.err.rfind(sim.path() + " is in use by another program\nUnable to open device.\ndevice returned 3\n", 0),
              0u)
        << second.err;
  }
  EXPECT_TRUE(sim.commands().empty());
  EXPECT_EQ(host_speed(sim), 921600u);

  first.type("hci reset\n");
  EXPECT_TRUE(first.wait_for("Issued HCI Reset"));
  EXPECT_TRUE(sim.wait_for_packets(1));
  first.type("quit\n");
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(first.output().find("in use"), std::string::npos) << first.output();

  // The lock went with the first program's descriptor.
  auto after = testsupport::run_tarnwick({"-c", "device -d " + sim.path() + "\nhci reset"},
                                         {.env = {{"TARNWICK_STRICT", "1"}}});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(resets(sim), 2u);
}

class UartOwnerInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.start(), 0);
    transport_reset();
  }
  void TearDown() override {
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
    sim.stop();
  }
  Sim sim;
};

// A terminal program's flock on the line keeps the open out and leaves the record as it was.
TEST_F(UartOwnerInProcess, LockHeldByAnotherProgramRefusesTheOpen) {
  int other = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  int result = 0;
  std::string err = testsupport::capture_stderr([&] { result = uart_open(sim.path().c_str(), 115200); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, sim.path() + " is in use by another program\n");
  EXPECT_EQ(transport.is_open, 0);
  close(other);

  testsupport::capture_stderr([&] { result = uart_open(sim.path().c_str(), 115200); });
  EXPECT_EQ(result, 0);
}

// An open line is exclusive to other programs' opens; the close gives the line back.
TEST_F(UartOwnerInProcess, OpenLineIsExclusiveUntilClosed) {
  chmod(sim.path().c_str(), 0666);  // so that another user could open it at all
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  EXPECT_EQ(open_errno_of_another_program(sim.path()), EBUSY);
  transport.ops.close(transport.handle);
  EXPECT_EQ(open_errno_of_another_program(sim.path()), 0);
}
