// SPDX-License-Identifier: Apache-2.0
// The simulator answers the standard reads the way the program expects.
#include <gtest/gtest.h>

#include "hci/hci.h"
#include "support/sim_fixture.h"

using testsupport::SimUartTest;

TEST_F(SimUartTest, AnswersReadLocalVersion) {
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  uint16_t manufacturer = 0, subversion = 0;
  ASSERT_EQ(read_local_version(&manufacturer, nullptr, nullptr, nullptr, &subversion, false), 0);
  EXPECT_EQ(manufacturer, 15);
  EXPECT_EQ(subversion, 0x6607);
  EXPECT_EQ(sim.received(), (SimBytes{0x01, 0x01, 0x10, 0x00}));
}
