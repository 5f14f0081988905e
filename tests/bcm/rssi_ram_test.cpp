// SPDX-License-Identifier: Apache-2.0
// RSSI sweep: the command sent, the printed header and per-MHz lines, the argument rules.
#include <gtest/gtest.h>

#include "base/log.h"
#include "broadcom_sim.h"

using namespace bcmtest;

namespace {

std::string header(int iterations, int start, int stop, int gain) {
  return "RSSI Sweep Results:\n# Iteration: " + std::to_string(iterations) + "\nStart Frequency: " +
         std::to_string(start) + " MHz \nStop Frequency: " + std::to_string(stop) + " MHz \nGain: " +
         std::to_string(gain) + "\n";
}

// The lines the simulator's default values give: 0xB0 + offset from the start.
std::string default_lines(int start, int stop) {
  std::string s;
  for (int f = start; f <= stop; f++)
    s += std::to_string(f) + " MHz: " + std::to_string(0xB0 + (f - start) - 256) + " dBm \n";
  return s;
}

}  // namespace

// Sweeps print a header, one line per MHz and a blank line; the command carries the four values.
TEST_F(BroadcomSim, RssiSweepOutput) {
  struct Case {
    const char *line;
    int iterations, start, stop, gain;
    SimBytes params;
  };
  const Case cases[] = {
      {"bcm -R 1,2402,2480,0", 1, 2402, 2480, 0, {0x01, 0x01, 0x00, 0x00, 0x00, 0x62, 0x09, 0xB0, 0x09, 0x00}},
      {"bcm -R 300,2440,2440,7", 300, 2440, 2440, 7, {0x01, 0x2C, 0x01, 0x00, 0x00, 0x88, 0x09, 0x88, 0x09, 0x07}},
      {"bcm -R 5", 5, 0, 0, 0, {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"bcm -R 2,2480,2402,300", 2, 2480, 2402, 300, {0x01, 0x02, 0x00, 0x00, 0x00, 0xB0, 0x09, 0x62, 0x09, 0x2C}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    sim.clear_record();
    CommandRun r = run_line(c.line);
    EXPECT_EQ(r.status, 0);
    std::vector<SimBytes> sent = commands_sent();
    ASSERT_EQ(sent.size(), 1u);
    SimBytes expected = {0x01, 0xFF, 0xFC, 0x0A};
    expected.insert(expected.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(sent[0], expected);
    std::string head = header(c.iterations, c.start, c.stop, c.gain);
    EXPECT_EQ(r.err, head + default_lines(c.start, c.stop) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A value of 0xC4 prints as -60 dBm.
TEST_F(BroadcomSim, RssiValueConversion) {
  sim.modify([](SimState &s) { s.values["rssi"] = {0xC4, 0x00, 0xFF}; });
  CommandRun r = run_line("bcm -R 1,2402,2404,0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, header(1, 2402, 2404, 0) + "2402 MHz: -60 dBm \n2403 MHz: -256 dBm \n2404 MHz: -1 dBm \n\n");
}

// Refused arguments and failed sweeps: message, status, and nothing sent where nothing should be.
TEST_F(BroadcomSim, RssiSweepFailures) {
  struct Case {
    const char *line;
    uint8_t status;  // the controller's answer
    const char *out;
    size_t sent;
    const char *log;
  };
  const Case cases[] = {
      {"bcm -R 70000", 0, "Parameter out of range\n", 0, ""},
      {"bcm -R -1", 0, "Parameter out of range\n", 0, ""},
      {"bcm -R 1,2402,70000,0", 0, "Parameter out of range\n", 0, ""},
      {"bcm -R 1,2,3,4,5", 0, "RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain\n", 0, ""},
      {"bcm -R 1,2402,2480,0", 0x0C, "RSSI Sweep failed! Error code 0C", 1,
       "error Tarnwick: RSSI Sweep failed! Error code 0C\n"},
      {"bcm -R 1,2000,2300,0", 0, "", 1, "error Tarnwick: RSSI Sweep reply carries 248 values, 301 asked for\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    sim.clear_record();
    uint8_t status = c.status;
    sim.modify([status](SimState &s) { s.values["rssi_status"] = {status}; });
    log_capture_begin();
    CommandRun r = run_line(c.line);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(commands_sent().size(), c.sent);
  }
}
