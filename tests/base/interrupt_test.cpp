// SPDX-License-Identifier: Apache-2.0
// A user's interrupt ends the waits it must end, and only those.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

#include "base/interrupt.h"
#include "base/sleep.h"
#include "sim/sim.h"
#include "support/alarm_signal.h"
#include "support/sim_fixture.h"

using testsupport::AlarmSignal;
using testsupport::run_line;
using testsupport::SimUartTest;

namespace {

std::atomic<int> plain_signals{0};
void count_signal(int) { plain_signals++; }

}  // namespace

// An interrupt while a command waits on a silent controller ends it as a lost line: the message and status 1.
TEST_F(SimUartTest, InterruptEndsAWaitForAnEvent) {
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Silent});
  AlarmSignal alarm(testsupport::raise_interrupt_on_signal);
  alarm.every_ms(20);
  testsupport::LineRun run = run_line("hci reset");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Lost the controller while waiting for event 0x0E.\n"), std::string::npos) << run.err;
  EXPECT_EQ(wire(1), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
}

// Signals that are no interrupt do not end a wait: the event that comes after them is read whole.
TEST_F(SimUartTest, OtherSignalsDoNotEndAWait) {
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Silent});
  AlarmSignal alarm(count_signal);
  plain_signals = 0;
  alarm.every_ms(5);
  std::thread late_answer([this] {
    while (plain_signals < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.send(sim_h4_command_complete(0x0C03, {0x00}));
  });
  testsupport::LineRun run = run_line("hci reset");
  late_answer.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Issued HCI Reset\n");
}

// The real sleep ends early on an interrupt and sits out any other signal.
TEST(Interrupt, RealSleepEndsOnlyOnAnInterrupt) {
  {
    AlarmSignal alarm(testsupport::raise_interrupt_on_signal);
    alarm.every_ms(20);
    sleep_real_us(600ull * 1000 * 1000);  // would hold the suite far past its timeout
    EXPECT_TRUE(interrupt_requested());
  }
  // Other signals, many of them while it sleeps: it sleeps its whole length all the same.
  AlarmSignal alarm(count_signal);
  plain_signals = 0;
  alarm.every_ms(2);
  const auto length = std::chrono::milliseconds(100);
  const auto started = std::chrono::steady_clock::now();
  sleep_real_us(std::chrono::duration_cast<std::chrono::microseconds>(length).count());
  const auto slept = std::chrono::steady_clock::now() - started;
  const int during = plain_signals;
  EXPECT_GE(slept, length);
  EXPECT_GT(during, 0);
  EXPECT_FALSE(interrupt_requested());
}
