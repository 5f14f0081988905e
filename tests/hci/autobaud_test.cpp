// SPDX-License-Identifier: Apache-2.0
// autobaud against the simulator: the pattern bytes it sends, the waits it
// makes, its output lines and its status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hci/autobaud.h"
#include "platform/control_lines.h"
#include "platform/mgmt.h"
#include "sim/sim.h"
#include "support/driver_server.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"

using testsupport::LineRun;
using testsupport::run_line;

namespace {

const SimBytes kPattern = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                           0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};
const SimBytes kHciReset = {0x01, 0x03, 0x0C, 0x00};

const char kStart[] =
    "tarnwick_command_autobaud\n";
const char kReset[] =
    "tarnwick_command_autobaud : reset ON\n"
    "tarnwick_command_autobaud : reset OFF\n"
    "tarnwick_command_autobaud : flush\n";
const char kProof[] =
    "tarnwick_command_autobaud : HCI reset !\n";
const char kSleepAgain[] = "tarnwick_command_autobaud : sleep again\n";

// The controller's first words after it has found the speed: a vendor event.
SimBytes hello() { return sim_h4_event(0xFF, {0x01, 0x02}); }

using Wait = std::pair<AutobaudWait, uint64_t>;

template <typename Ready>
void wait_until(Ready ready) {
  // A guard against a hang, not a timing check.
  for (int i = 0; i < 20000 && !ready(); i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

class Autobaud : public testsupport::SimUartTest {
 protected:
  void SetUp() override {
    kolvabt_mgmt_forget();
    root.dir().write("dev/btreset", "");
    SimUartTest::SetUp();
    current = this;
    autobaud_sleep = record_wait;
  }
  void TearDown() override {
    autobaud_hooks_reset();
    current = nullptr;
    SimUartTest::TearDown();
    kolvabt_mgmt_forget();
  }

  // Records every wait. Waits that only pace the controller are skipped;
  // after a pattern byte it waits for the simulator to have taken the byte
  // and, when the byte made it answer, for the answer to reach the host. The
  // pause before each read of the reset's answer is skipped too: that read
  // waits for the answer anyway.
  static void record_wait(AutobaudWait why, uint64_t us) {
    Autobaud *t = current;
    t->waits.push_back({why, us});
    if (why == AutobaudWait::AfterResetAssert && t->on_reset) t->on_reset(++t->resets);
    switch (why) {
      case AutobaudWait::BeforePatternByte:
        t->before = t->sim.received().size();
        break;
      case AutobaudWait::AfterPatternByte: {
        wait_until([&] { return t->sim.received().size() > t->before; });
        if (t->sim.autobaud_answered_at() == t->sim.received().size())
          wait_until([&] { return t->sim.host_pending() > 0; });
        break;
      }
      case AutobaudWait::BetweenDrainReads:
        // The rest of the controller's words arrive meanwhile; the simulator
        // sends each answer whole, so a part of the pause serves.
        pulse_sleep_real(std::min<uint64_t>(us, 20000));
        break;
      default:
        break;
    }
  }

  std::vector<uint64_t> waits_of(AutobaudWait why) const {
    std::vector<uint64_t> out;
    for (const Wait &w : waits)
      if (w.first == why) out.push_back(w.second);
    return out;
  }

  static Autobaud *current;
  testsupport::ScopedRoot root;
  std::vector<Wait> waits;
  size_t before = 0;
  int resets = 0;
  std::function<void(int)> on_reset;
};

Autobaud *Autobaud::current = nullptr;

SimBytes concat(std::initializer_list<SimBytes> parts) {
  SimBytes out;
  for (const SimBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SimBytes first_bytes(size_t n) { return SimBytes(kPattern.begin(), kPattern.begin() + static_cast<long>(n)); }

}  // namespace

// The argument sets the pre-byte delay: none 1000, negative 3000, no number 0; every other wait is fixed.
TEST_F(Autobaud, DelayArgument) {
  struct Case {
    const char *line;
    uint64_t delay;
  };
  const Case cases[] = {{"autobaud", 1000}, {"autobaud -7", 3000}, {"autobaud x", 0}, {"autobaud 2500", 2500}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    waits.clear();
    sim.set_autobaud(2, hello());
    LineRun r = run_line(c.line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kStart) + kReset + kSleepAgain + kProof + "autobaud complete!\n");
    const std::vector<Wait> expected = {
        {AutobaudWait::AfterResetAssert, 250000}, {AutobaudWait::BeforeFlush, 250000},
        {AutobaudWait::BeforePatternByte, c.delay}, {AutobaudWait::AfterPatternByte, 1000},
        {AutobaudWait::BeforePatternByte, c.delay}, {AutobaudWait::AfterPatternByte, 1000},
        {AutobaudWait::BetweenDrainReads, 60000},   {AutobaudWait::QuietBeforeReset, 300000},
        {AutobaudWait::BeforeResetAnswer, 20000},
    };
    EXPECT_EQ(waits, expected);
  }
}

// An answer after the third byte stops the pass there; the drain reads every event until the line is quiet.
TEST_F(Autobaud, AnswerAfterTheThirdByteStopsThePass) {
  sim.set_autobaud(3, concat({hello(), sim_h4_event(0xFF, {0x03}), hello()}));
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + kReset + kSleepAgain + kSleepAgain + kSleepAgain + kProof +
                       "autobaud complete!\n");
  EXPECT_EQ(wire(1), concat({first_bytes(3), kHciReset}));
  EXPECT_EQ(sim.autobaud_pattern_bytes(), 3u);
}

// Input already pending when a pass begins skips the pattern and goes straight to the drain.
TEST_F(Autobaud, InputPendingBeforeAPassSendsNoPattern) {
  static Sim *peer;
  peer = &sim;
  transport.ops.flush = [](int handle) {
    int r = uart_flush(handle);
    peer->send(hello());  // arrives after the flush, before the first pass
    wait_until([] { return peer->host_pending() > 0; });
    return r;
  };
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + kReset + kSleepAgain + kProof + "autobaud complete!\n");
  EXPECT_EQ(wire(1), kHciReset);
  EXPECT_TRUE(waits_of(AutobaudWait::BeforePatternByte).empty());
}

// A Command Status before the Command Complete of the reset is skipped: success.
TEST_F(Autobaud, CommandStatusThenCommandComplete) {
  sim.set_autobaud(1, hello());
  sim.add_rule({.opcode = 0x0C03, .before = sim_h4_command_status(0, 0x0C03)});
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + kReset + kSleepAgain + kProof + "autobaud complete!\n");
  EXPECT_EQ(waits_of(AutobaudWait::BeforeResetAnswer).size(), 2u);
}

// Any other answer to the reset names its event code and starts again with a fresh reset.
TEST_F(Autobaud, OtherAnswerStartsTheNextAttempt) {
  sim.set_autobaud(1, hello());
  sim.add_rule({.opcode = 0x0C03, .before = sim_h4_event(0x05, {0x00, 0x01, 0x00, 0x13}), .action = SimAction::Silent});
  on_reset = [&](int attempt) {
    if (attempt == 2) sim.set_autobaud(2, hello());
  };
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + kReset + kSleepAgain + kProof + "We got packet 0x05\n" + kReset +
                       kSleepAgain + kProof + "autobaud complete!\n");
  EXPECT_EQ(wire(2), concat({first_bytes(1), kHciReset, first_bytes(2), kHciReset}));
}

// A controller that never answers gets 8 attempts of 11 passes of the 16 pattern bytes, then status 6.
TEST_F(Autobaud, SilentControllerGivesUp) {
  sim.set_autobaud(kSimNeverSynced, {});
  LineRun r = run_line("autobaud x");
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "Tarnwick: ERROR -- unable to autobaud chip.\nautobaud returned 6\n");
  std::string out = kStart;
  for (int i = 0; i < 8; i++) out += kReset;
  EXPECT_EQ(r.out, out);
  wait_until([&] { return sim.autobaud_pattern_bytes() >= 8u * 11 * 16; });
  EXPECT_EQ(sim.autobaud_pattern_bytes(), 8u * 11 * 16);
  SimBytes all;
  for (int i = 0; i < 8 * 11; i++) all.insert(all.end(), kPattern.begin(), kPattern.end());
  EXPECT_EQ(sim.received(), all);
}

// A drain that gets only noise ends its attempt after the bound; the next attempt can still succeed.
TEST_F(Autobaud, NoiseOnlyDrainIsBounded) {
  EXPECT_EQ(autobaud_drain_bound_ms, 1000u);  // what the program keeps
  autobaud_drain_bound_ms = 150;              // the same path, sooner
  sim.set_autobaud(1, {0x00, 0x00, 0x00});
  on_reset = [&](int attempt) {
    if (attempt == 2) sim.set_autobaud(1, hello());
  };
  log_capture_begin();
  LineRun r = run_line("autobaud");
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + kReset + kReset + kSleepAgain + kProof + "autobaud complete!\n");
  EXPECT_NE(log.find("error Tarnwick: autobaud: no whole event in 150 ms of draining; next attempt\n"),
            std::string::npos)
      << log;
}

// Without an open device autobaud says so and returns 3 after its first line.
TEST_F(Autobaud, NoDevice) {
  transport.ops.close(transport.handle);
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStart);
  EXPECT_EQ(r.err, "Device not currently opened.\nautobaud returned 3\n");
}

// With the management driver registered autobaud does not apply: one line, status 0, nothing sent.
TEST_F(Autobaud, NotForTheDriverTransport) {
  root.dir().make_dir("run");
  testsupport::DriverServer mgmt(root.path() + "/run/mgmt.sock");
  root.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  LineRun r = run_line("autobaud");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "autobaud not supported for KolvaBT!\n");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(sim.received().empty());
}
