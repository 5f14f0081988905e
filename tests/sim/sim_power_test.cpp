// SPDX-License-Identifier: Apache-2.0
// The simulator feels its power line: off, it hears nothing; on again, it is
// the controller it was when started (speed, patch, name and address).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bcm/broadcom_sim.h"
#include "sim/sim_power.h"
#include "transport/wait_limit.h"

using namespace bcmtest;

namespace {

// A Broadcom controller on the wire whose power line is a value file, as gpio-sim shows a driven line.
class SimPowerLineTest : public BroadcomSim {
 protected:
  void SetUp() override {
    line_file = root.write("sim_gpio0/value", "1\n");
    std::string error;
    ASSERT_EQ(line.open(line_file, &error), 0) << error;
    sim.set_power_line(&line);
    sim.set_wire({});
    BroadcomSim::SetUp();
  }
  // Drives the line and waits (bounded) until the controller has felt it.
  void drive(bool on) {
    root.write("sim_gpio0/value", on ? "1\n" : "0\n");
    for (int i = 0; i < 500 && sim.powered() != on; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sim.powered(), on);
  }
  std::string line_file;
  SimPowerLine line;
};

}  // namespace

// Off and on again brings back the power-up state; while off, nothing is answered.
TEST_F(SimPowerLineTest, OffAndOnAgainIsAFreshController) {
  testsupport::ScopedEnv limit({{"TARNWICK_WAIT_MS", "300"}}, {});
  wait_limit_load();
  ASSERT_EQ(run_line("hci cmd 0xfc2e").status, 0);
  ASSERT_EQ(run_line("hci cmd 0xfc4c 0x00 0x00 0x21 0x00 0x5a").status, 0);
  ASSERT_EQ(run_line("bcm -n changed").status, 0);
  ASSERT_EQ(run_line("bcm -a 11:22:33:44:55:66").status, 0);
  ASSERT_EQ(run_line("bcm -b 3000000").status, 0);
  ASSERT_EQ(sim.controller_speed(), 3000000u);

  drive(false);
  sim.clear_record();
  CommandRun silent = run_line("hci reset");
  EXPECT_NE(silent.err.find("No answer to HCI Reset (0x0C03) within 300 ms"), std::string::npos) << silent.err;
  EXPECT_TRUE(sim.packets().empty());

  drive(true);
  EXPECT_EQ(sim.controller_speed(), 115200u);
  ASSERT_EQ(run_line("device -s 115200").status, 0);
  EXPECT_EQ(run_line("hci reset").out, "Issued HCI Reset\n");
  CommandRun name = run_line("hci localName");
  EXPECT_EQ(name.out, "Local Name: BCM4350C5\n");
  SimState s = sim.snapshot();
  EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6), (SimBytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_TRUE(s.values["firmware"].empty());
  EXPECT_TRUE(s.values["baud"].empty());
  EXPECT_EQ(s.resets, 1);
}

// A line that is neither a value file nor a GPIO line is refused with its reason.
TEST(SimPowerLineOpen, BadLinesAreRefused) {
  testsupport::TempDir dir;
  struct Case {
    std::string where;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() + "/missing", dir.path() + "/missing: neither a value file nor chip:line"},
      {dir.write("empty", ""), dir.path() + "/empty: holds no 0 or 1"},
      {dir.write("text", "on\n"), dir.path() + "/text: holds no 0 or 1"},
      {dir.path() + "/nochip:3", dir.path() + "/nochip:3: no such GPIO chip or line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    SimPowerLine line;
    std::string error;
    EXPECT_EQ(line.open(c.where, &error), -1);
    EXPECT_EQ(error, c.error);
  }
}
