// SPDX-License-Identifier: Apache-2.0
// The simulator's autobaud mode: silent until enough pattern bytes came, then one answer and normal service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hci/hci.h"
#include "sim/sim.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

using testsupport::SimUartTest;

namespace {

void write_line(const SimBytes &bytes) {
  ASSERT_EQ(transport.ops.write_bytewise(transport.handle, bytes.data(), bytes.size()), 0);
}

template <typename Ready>
void wait_until(Ready ready) {
  // A guard against a hang, not a timing check.
  for (int i = 0; i < 20000 && !ready(); i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace

// Only pattern bytes count, ignored bytes form no packet, and after the answer commands are served.
TEST_F(SimUartTest, AutobaudModeAnswersAfterThePatternBytes) {
  const SimBytes answer = sim_h4_event(0xFF, {0x42});
  sim.set_autobaud(3, answer);
  // A command and a non-pattern byte while ignoring: neither counts nor is answered.
  write_line({0x01, 0x03, 0x0C, 0x00, 0x00, 0xAA, 0x55});
  wait_until([&] { return sim.received().size() >= 7; });
  EXPECT_EQ(sim.autobaud_pattern_bytes(), 2u);
  EXPECT_EQ(sim.autobaud_answered_at(), 0u);
  EXPECT_EQ(sim.host_pending(), 0);

  write_line({0xA5, 0x01, 0x03, 0x0C, 0x00});  // the third pattern byte, then a command served normally
  ASSERT_TRUE(sim.wait_for_packets(1));
  EXPECT_EQ(sim.autobaud_answered_at(), 8u);
  EXPECT_EQ(sim.autobaud_pattern_bytes(), 3u);
  EXPECT_EQ(sim.commands(), std::vector<uint16_t>{0x0C03});
  EXPECT_EQ(sim.received(), (SimBytes{0x01, 0x03, 0x0C, 0x00, 0x00, 0xAA, 0x55, 0xA5, 0x01, 0x03, 0x0C, 0x00}));

  uint8_t event[kEventBufferSize];
  size_t length = 0;
  ASSERT_EQ(transport.ops.read_event(transport.handle, event, sizeof event, &length, wait_limit_deadline_ms()), 0);
  EXPECT_EQ(SimBytes(event, event + 3), (SimBytes{0xFF, 0x01, 0x42}));
  ASSERT_EQ(transport.ops.read_event(transport.handle, event, sizeof event, &length, wait_limit_deadline_ms()), 0);
  EXPECT_EQ(event[0], 0x0E);
  EXPECT_EQ(event[3] | event[4] << 8, 0x0C03);
}
