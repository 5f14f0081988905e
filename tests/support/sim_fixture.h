// SPDX-License-Identifier: Apache-2.0
// An in-process simulator with the UART transport opened on its terminal.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/sim.h"

namespace testsupport {

// Starts a simulator of the given model and opens its terminal through
// uart_open; the device is closed and the record reset afterwards.
class SimUartTest : public ::testing::Test {
 protected:
  explicit SimUartTest(const char *model = "standard") : sim(model) {}
  void SetUp() override;
  void TearDown() override;
  // The bytes the host sent since the last clear, waiting for count packets.
  SimBytes wire(size_t packets);

  Sim sim;
};

struct LineRun {
  int status;
  std::string out;
  std::string err;
};
// Runs one command line in-process with both streams captured.
LineRun run_line(const char *line);

// Waits until the simulator has received bytes bytes in all and is in step
// again after an unknown packet type (a guard against a hang, not a timing
// check). True when it is.
bool wait_in_step(Sim &sim, size_t bytes);

// Runs fn with standard error captured; returns what it printed.
std::string capture_stderr(const std::function<void()> &fn);
std::string capture_stdout(const std::function<void()> &fn);

}  // namespace testsupport
