// SPDX-License-Identifier: Apache-2.0
// The power, reset and wake commands: argument rules, statuses, log lines and what happens on the nodes.
#include "power_fixture.h"

using powertest::PowerTest;
using testsupport::DriverReply;
using Events = std::vector<std::string>;

namespace {

// One command line and what it must produce. All four results are compared for equality, so an
// extra log line or node event fails the row. The timeline covers the command alone: a node still
// held shows just its open, because TearDown closes it after run() has ended its watch.
struct Row {
  const char *line;
  // When false, dev exists but is empty, so the watch can still be set and an open fails with
  // error 2 (ENOENT).
  bool nodes;  // the three nodes exist
  int status;
  const char *log;
  const char *err;
  Events timeline;
};

// Builds a whole expected log line, prefix and newline included, from its message.
std::string info(const char *text) { return std::string("info Tarnwick: ") + text + "\n"; }

}  // namespace

using PowerCommandTest = PowerTest;

// Each accepted word does its action and logs; anything else is a usage line with status 1 (0 for -h).
TEST_F(PowerCommandTest, ArgumentAndStatusTable) {
  // The power usage is logged at error level, the other two at info.
  const char *power_usage = "error Tarnwick: usage: power [on|off]\n";
  const char *reset_usage = "info Tarnwick: usage: reset [on|off|pulse ms]\n";
  const char *wake_usage = "info Tarnwick: usage: wake [on|off|pulse ms]\n";
  // Less obvious rows: "reset on" holds btpoweroff, not btreset. Extra words after "reset on" or
  // "wake on" are ignored, while "power on now" is a usage error. A pulse without a length is
  // accepted and does nothing. A failed open still gives status 0.
  const Row rows[] = {
      {"power on", false, 0, "info Tarnwick: bluetooth power is now ON\n", "", {}},
      {"power off", false, 0, "info Tarnwick: bluetooth power is now OFF\n", "", {}},
      {"power off", true, 0, "info Tarnwick: bluetooth power is now OFF\n", "", {"open btpoweroff"}},
      {"power on", true, 0, "info Tarnwick: bluetooth power is now ON\n", "", {}},  // nothing held to let go
      {"power", true, 1, power_usage, "usage: power [on|off]\npower returned 1\n", {}},
      {"power -h", true, 1, power_usage, "usage: power [on|off]\npower returned 1\n", {}},
      {"power on now", true, 1, power_usage, "usage: power [on|off]\npower returned 1\n", {}},
      {"power up", true, 1, power_usage, "usage: power [on|off]\npower returned 1\n", {}},
      {"reset on", true, 0, "info Tarnwick: bluetooth reset is now ON\n", "", {"open btpoweroff"}},
      {"reset on", false, 0, "info Tarnwick: bluetooth reset is now ON\n", "", {}},
      {"reset off", false, 0, "info Tarnwick: bluetooth reset is now OFF\n", "", {}},
      {"reset on extra", true, 0, "info Tarnwick: bluetooth reset is now ON\n", "", {"open btpoweroff"}},
      {"reset pulse", true, 0, "", "", {}},
      {"reset -h", true, 0, reset_usage, "usage: reset [on|off|pulse ms]\n", {}},
      {"reset", true, 1, reset_usage, "usage: reset [on|off|pulse ms]\nreset returned 1\n", {}},
      {"reset foo", true, 1, reset_usage, "usage: reset [on|off|pulse ms]\nreset returned 1\n", {}},
      {"reset pulse 5 6", true, 1, reset_usage, "usage: reset [on|off|pulse ms]\nreset returned 1\n", {}},
      {"reset -h now", true, 0, reset_usage, "usage: reset [on|off|pulse ms]\n", {}},
      {"wake on", true, 0, "", "", {"open btwake"}},
      {"wake off", true, 0, "", "", {}},
      {"wake on extra", true, 0, "", "", {"open btwake"}},
      {"wake on", false, 0, "error Tarnwick: tarnwick: wake failed: error 2\n", "", {}},
      {"wake pulse", true, 0, "", "", {}},
      {"wake -h", true, 0, wake_usage, "usage: wake [on|off|pulse ms]\n", {}},
      {"wake", true, 1, wake_usage, "usage: wake [on|off|pulse ms]\nwake returned 1\n", {}},
      {"wake foo", true, 1, wake_usage, "usage: wake [on|off|pulse ms]\nwake returned 1\n", {}},
      {"wake off 1 2", true, 1, wake_usage, "usage: wake [on|off|pulse ms]\nwake returned 1\n", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.line) + (row.nodes ? " (nodes)" : " (no nodes)"));
    // The test framework has already run SetUp once; repeating the pair gives every row its own
    // start. TearDown must close the descriptor an earlier row left held, or the next "power off"
    // would find the line held and record no open.
    TearDown();
    SetUp();
    // The nodes are written before run() starts its watch, so creating them adds no events to the
    // timeline.
    if (row.nodes) make_nodes();
    Outcome o = run(row.line);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.log, row.log);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.timeline, row.timeline);
  }
}

// Powering off twice holds the node once; powering on lets it go.
TEST_F(PowerCommandTest, PowerOffTwiceOpensOnce) {
  make_nodes();
  EXPECT_EQ(run("power off").timeline, Events{"open btpoweroff"});
  // The descriptor kept from the first call means there is nothing to open. Every run() has its
  // own timeline, so the earlier open does not show again.
  EXPECT_EQ(run("power off").timeline, Events{});
  EXPECT_NE(control_lines.poweroff_fd, -1);
  EXPECT_EQ(run("power on").timeline, Events{"close btpoweroff"});
  EXPECT_EQ(control_lines.poweroff_fd, -1);
  // Reset works on the same node and descriptor as power, hence btpoweroff here too.
  EXPECT_EQ(run("reset on").timeline, Events{"open btpoweroff"});
  EXPECT_EQ(run("reset off").timeline, Events{"close btpoweroff"});
}

// A pulse holds the line for its length less 10 ms (none at 0), and logs at least 10 ms.
TEST_F(PowerCommandTest, PulseLengths) {
  // A length as typed, the wait it must ask for and the milliseconds it must log.
  struct Pulse {
    const char *length;
    // "sleep 0" is different from null: the wait is still requested, with a length of zero.
    const char *hold;  // null: no hold at all
    int logged;
  };
  // The wait is (length - 10) * 1000 microseconds, and not below 0: 250 gives 240 * 1000 = 240000,
  // and 5 gives 0. Lengths may be hexadecimal or octal: 0x20 is 32 and waits 22000, 017 is 15 and
  // waits 5000. Text that is no number counts as 0, so there is no wait, yet the node is still
  // opened and closed.
  const Pulse pulses[] = {
      {"5", "sleep 0", 10},
      {"0", nullptr, 10},
      {"10", "sleep 0", 10},
      {"11", "sleep 1000", 11},
      {"250", "sleep 240000", 250},
      {"0x20", "sleep 22000", 32},
      {"017", "sleep 5000", 15},
      {"foo", nullptr, 10},
      {"2147483647", "sleep 2147483637000", 2147483647},
      {"2147483648", "sleep 0", 10},   // 2^31 compares as negative
      {"4294967295", "sleep 0", 10},
      {"4294967296", nullptr, 10},     // kept to 32 bits: 0
      {"5000000", "sleep 4999990000", 5000000},  // longer than a 32-bit count of microseconds
  };
  // One set of nodes serves all rows, since a pulse leaves its line released and the next one must
  // open it again.
  make_nodes();
  for (const char *command : {"reset", "wake"}) {
    // Making one side a std::string compares the text; two plain pointers would compare addresses.
    const char *node = command == std::string("reset") ? "btpoweroff" : "btwake";
    for (const Pulse &p : pulses) {
      std::string line = std::string(command) + " pulse " + p.length;
      SCOPED_TRACE(line);
      Outcome o = run(line.c_str());
      EXPECT_EQ(o.status, 0);
      // The order is dependable because the timeline collects pending node events before it adds a
      // sleep.
      Events expected = {std::string("open ") + node};
      // The test for null is required: a std::string must not be built from a null pointer.
      if (p.hold) expected.push_back(p.hold);
      expected.push_back(std::string("close ") + node);
      EXPECT_EQ(o.timeline, expected);
      EXPECT_EQ(o.log, info(("bluetooth " + std::string(command) + " was pulsed " + std::to_string(p.logged) +
                             " ms").c_str()));
      EXPECT_EQ(o.err, "");
    }
  }
  EXPECT_EQ(control_lines.poweroff_fd, -1);
  EXPECT_EQ(control_lines.wake_fd, -1);
}

// A pulse on a missing node does nothing and says nothing.
TEST_F(PowerCommandTest, PulseWithoutTheNode) {
  for (const char *line : {"reset pulse 250", "wake pulse 250"}) {
    SCOPED_TRACE(line);
    Outcome o = run(line);
    EXPECT_EQ(o.status, 0);
    // Unlike "wake on" without a node, which logs the failed open.
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(o.timeline, Events{});
  }
}

// A wake pulse after "wake on" lets go of the held node, pulses, and leaves the line released.
TEST_F(PowerCommandTest, WakeOnThenPulse) {
  make_nodes();
  EXPECT_EQ(run("wake on").timeline, Events{"open btwake"});
  Outcome o = run("wake pulse 20");
  // The held node is closed first and opened afresh, so the pulse starts from a released line; 20
  // ms gives a wait of (20 - 10) * 1000.
  EXPECT_EQ(o.timeline, (Events{"close btwake", "open btwake", "sleep 10000", "close btwake"}));
  EXPECT_EQ(o.log, info("bluetooth wake was pulsed 20 ms"));
  EXPECT_EQ(control_lines.wake_fd, -1);
  EXPECT_EQ(run("wake off").timeline, Events{});
}

// The six line operations hold and release their own node once, and log a failed open with errno.
TEST_F(PowerCommandTest, LineOperations) {
  // A pair of operations on one line, called directly instead of through the shell. For power,
  // asserting means switching off and releasing means switching on.
  struct Op {
    const char *label;
    LineResult (*assert_op)();
    LineResult (*release_op)();
    const char *node;
    const char *failure;
  };
  // Here reset has its own node, btreset, whereas the shell's "reset on" holds btpoweroff.
  const Op ops[] = {
      {"power", bt_power_off, bt_power_on, "btpoweroff", "error Tarnwick: tarnwick: reg on failed: error 2\n"},
      {"reset", bt_reset_assert, bt_reset_release, "btreset", "error Tarnwick: tarnwick: reset failed: error 2\n"},
      {"wake", bt_wake_assert, bt_wake_release, "btwake", "error Tarnwick: tarnwick: wake failed: error 2\n"},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.label);
    TearDown();
    SetUp();
    {
      // The inner block ends this watch before the nodes are made; the second timeline starts
      // after that, so it sees the operations' events alone.
      powertest::Timeline timeline(root_.path() + "/dev");
      log_capture_begin();
      EXPECT_EQ(op.assert_op(), LineResult::Missing);
      // Releasing a line that is not held counts as Done and logs nothing: the captured log has
      // the failed open and no more.
      EXPECT_EQ(op.release_op(), LineResult::Done);
      EXPECT_EQ(log_capture_end(), op.failure);
      EXPECT_EQ(timeline.events(), Events{});
    }
    make_nodes();
    powertest::Timeline timeline(root_.path() + "/dev");
    log_capture_begin();
    EXPECT_EQ(op.assert_op(), LineResult::Done);
    // Repeating either operation succeeds without touching the node again, so four calls leave one
    // open and one close.
    EXPECT_EQ(op.assert_op(), LineResult::Done);
    EXPECT_EQ(op.release_op(), LineResult::Done);
    EXPECT_EQ(op.release_op(), LineResult::Done);
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_EQ(timeline.events(), (Events{std::string("open ") + op.node, std::string("close ") + op.node}));
  }
}

// With the management driver present, power and reset go through it and leave the node alone.
TEST_F(PowerCommandTest, ManagementDriverTakesOverPower) {
  make_nodes();
  // The fixture owns the server, and the reference is good until TearDown resets it. Both power
  // methods answer success by default.
  testsupport::DriverServer &server = serve_mgmt();
  Outcome off = run("power off");
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.timeline, Events{});
  // The connect line appears for this first command and not for the pulse below, which reuses the
  // connection.
  EXPECT_EQ(off.log, "default kolvabt_mgmt: kolvabt_mgmt_connect: Service KolvaBTMgmt connected!\n"
                     "default kolvabt_mgmt: kolvabt_power_off: BT device powered off!\n" +
                         info("bluetooth power is now OFF"));
  Outcome pulse = run("reset pulse 250");
  // The wait is the same as for a pulse on the node, but no open or close surrounds it.
  EXPECT_EQ(pulse.timeline, Events{"sleep 240000"});
  EXPECT_EQ(pulse.log, "default kolvabt_mgmt: kolvabt_power_off: BT device powered off!\n"
                       "default kolvabt_mgmt: kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!\n"
                       "default kolvabt_mgmt: kolvabt_power_on: BT device powered on/reset!\n" +
                           info("bluetooth reset was pulsed 250 ms"));
  // Selector 1 is power off and 0 is power on: one call for "power off", then off and on for the
  // pulse.
  EXPECT_EQ(server.selectors(), (std::vector<uint32_t>{1, 1, 0}));
  // wake never uses the driver.
  EXPECT_EQ(run("wake pulse 0").timeline, (Events{"open btwake", "close btwake"}));
  // Still three calls after the wake pulse, so it sent none to the driver.
  EXPECT_EQ(server.calls().size(), 3u);
}

// With the driver present but no node, power still goes to the driver and reset does nothing.
TEST_F(PowerCommandTest, ManagementDriverWithoutTheNode) {
  testsupport::DriverServer &server = serve_mgmt();
  DriverReply failed;
  failed.code = kDriverOffline;
  // Replaces the success answer for power on, so the logged error proves that the command reached
  // the driver.
  server.answer(0, failed);
  Outcome on = run("power on");
  EXPECT_EQ(on.status, 0);
  // Looks for the line within the log, which may hold other driver messages too.
  EXPECT_NE(on.log.find("error Tarnwick: tarnwick: power on failed: error 0x00000016\n"), std::string::npos)
      << on.log;
  EXPECT_EQ(run("reset pulse 250").log, "");
  EXPECT_EQ(run("reset on").log, info("bluetooth reset is now ON"));
  // The single call is from "power on"; neither reset command reached the driver.
  EXPECT_EQ(server.selectors(), std::vector<uint32_t>{0});
}

// A management driver that fails: logged, no "now ON/OFF", and status 1 only under TARNWICK_STRICT=1.
TEST_F(PowerCommandTest, FailingManagementDriverFailsOnlyUnderStrict) {
  testsupport::DriverServer &server = serve_mgmt();
  DriverReply failed;
  failed.code = kDriverOffline;
  server.answer(0, failed);
  server.answer(1, failed);
  // Reset needs this node to exist before it turns to the driver, as the test above shows. It also
  // lets the timeline reveal an open that should not happen.
  make_node("btpoweroff");
  // Hides the file's Row inside this test; failure is text to be found in the log, not the whole
  // log.
  struct Row {
    const char *line;
    const char *failure;
  };
  // Both reset rows expect the power off error, because asserting reset goes through the driver's
  // power off. A pulse stops there, without waiting or powering on.
  const Row rows[] = {
      {"power on", "error Tarnwick: tarnwick: power on failed: error 0x00000016\n"},
      {"power off", "error Tarnwick: tarnwick: power off failed: error 0x00000016\n"},
      {"reset on", "error Tarnwick: tarnwick: power off failed: error 0x00000016\n"},
      {"reset pulse 250", "error Tarnwick: tarnwick: power off failed: error 0x00000016\n"},
  };
  // An empty value behaves as not strict, so the same failures give status 0 first and 1 in the
  // second round.
  for (const char *strict : {"", "1"}) {
    setenv("TARNWICK_STRICT", strict, 1);
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.line) + " TARNWICK_STRICT=" + strict);
      Outcome o = run(row.line);
      EXPECT_EQ(o.status, *strict ? 1 : 0);
      EXPECT_NE(o.log.find(row.failure), std::string::npos) << o.log;
      EXPECT_EQ(o.log.find("info Tarnwick"), std::string::npos) << o.log;
      EXPECT_EQ(o.timeline, Events{});  // neither the node nor a pulse's wait
    }
  }
  // The environment belongs to the whole process, so a value left here would change the statuses
  // seen by later tests.
  unsetenv("TARNWICK_STRICT");
}
