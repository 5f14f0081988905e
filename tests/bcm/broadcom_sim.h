// SPDX-License-Identifier: Apache-2.0
// The simulator as a Broadcom controller, with a private root and a command runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "identify/identify.h"
#include "shell/interp.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "transport/uart_line.h"

namespace bcmtest {

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs one command line in-process and keeps what it printed on each stream.
inline CommandRun run_line(const std::string &line, char **output = nullptr) {
  CommandRun r;
  r.out = testsupport::capture_stdout(
      [&] { r.err = testsupport::capture_stderr([&] { r.status = run_command_line(line.c_str(), output); }); });
  return r;
}

class BroadcomSim : public testsupport::SimUartTest {
 protected:
  BroadcomSim() : SimUartTest("broadcom") {}
  void SetUp() override {
    setenv("TARNWICK_ROOT", root.path().c_str(), 1);
    unsetenv("BT_BAUDRATE");
    identify_clear_caches();
    SimUartTest::SetUp();
  }
  void TearDown() override {
    SimUartTest::TearDown();
    unsetenv("TARNWICK_ROOT");
    identify_clear_caches();
  }
  // Writes the board's registry file (entries and device-info as JSON text).
  void registry(const std::string &json) { root.write("etc/tarnwick/registry/board.json", json); }
  // Command packets the host sent, type byte first.
  std::vector<SimBytes> commands_sent() {
    std::vector<SimBytes> out;
    for (const SimPacket &p : sim.packets())
      if (p.kind == SimPacketKind::Command && p.opcode() != 0x1001) out.push_back(p.bytes);
    return out;
  }
  uint32_t host_speed() {
    UartLineSettings line{};
    return sim.host_line(&line) == 0 ? line.output_speed : 0;
  }
  SimBytes kept(const char *name) { return sim.snapshot().values[name]; }

  testsupport::TempDir root;
};

}  // namespace bcmtest
