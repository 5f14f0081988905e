// SPDX-License-Identifier: Apache-2.0
// A Broadcom controller left in minidriver mode (a download cut off before
// Launch RAM) answers HCI Reset, as the kernel's driver assumes when it starts
// every bring-up with one, and the reset ends the download: the partial patch
// is dropped and what comes later is no part of it.
#include <gtest/gtest.h>

#include "bcm/broadcom_sim.h"

using namespace bcmtest;

// A reset in the middle of a download is answered and leaves minidriver mode; one after Launch RAM keeps the patch.
TEST_F(BroadcomSim, ResetEndsAnInterruptedDownload) {
  const SimBytes record = {0x01, 0x4C, 0xFC, 0x05, 0x00, 0x00, 0x21, 0x00, 0x5A};
  const SimBytes launch = {0x01, 0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(run_line("hci cmd 0xfc2e").status, 0);
  ASSERT_EQ(run_line("hci cmd 0xfc4c 0x00 0x00 0x21 0x00 0x5a").status, 0);
  EXPECT_EQ(kept("firmware"), record);

  CommandRun r = run_line("hci reset");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Issued HCI Reset\n");
  EXPECT_TRUE(kept("firmware").empty());
  // Vendor commands after the reset are the ROM's, not records of a patch.
  ASSERT_EQ(run_line("hci cmd 0xfc61 0x01").status, 0);
  ASSERT_EQ(run_line("hci cmd 0xfc4e 0xff 0xff 0xff 0xff").status, 0);
  EXPECT_TRUE(kept("firmware").empty());

  // A whole download, then a reset: the launched patch stays.
  ASSERT_EQ(run_line("hci cmd 0xfc2e").status, 0);
  ASSERT_EQ(run_line("hci cmd 0xfc4c 0x00 0x00 0x21 0x00 0x5a").status, 0);
  ASSERT_EQ(run_line("hci cmd 0xfc4e 0xff 0xff 0xff 0xff").status, 0);
  EXPECT_EQ(run_line("hci reset").out, "Issued HCI Reset\n");
  SimBytes patch = record;
  patch.insert(patch.end(), launch.begin(), launch.end());
  EXPECT_EQ(kept("firmware"), patch);
}
