// SPDX-License-Identifier: Apache-2.0
// What a real host's drivers need of the simulator: the Broadcom set-up of
// the kernel's Broadcom driver and the start-up, discovery and settings of a
// BR/EDR + LE controller, each answered in the length the kernel checks.
#include <gtest/gtest.h>

#include "hci/hci.h"
#include "sim/model_broadcom.h"
#include "sim/sim.h"
#include "support/scoped_wait_limit.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"

using testsupport::SimUartTest;

namespace {

// The Command Complete parameters (packets, opcode, status, return parameters).
SimBytes command_complete(uint16_t opcode, const SimBytes &params) {
  uint8_t reply[kHciMaxParameters];
  size_t length = 0;
  if (hci_exchange(opcode, params.data(), params.size(), reply, &length, 0x0E) != 0) return {};
  return SimBytes(reply, reply + length);
}

struct Answer {
  uint16_t opcode;
  SimBytes params;
  size_t return_length;  // after the status
};

void expect_full_answers(const std::vector<Answer> &answers) {
  for (const Answer &a : answers) {
    SCOPED_TRACE(testing::Message() << std::hex << a.opcode);
    SimBytes reply = command_complete(a.opcode, a.params);
    ASSERT_EQ(reply.size(), 4 + a.return_length);
    EXPECT_EQ(reply[1] | reply[2] << 8, a.opcode);
    EXPECT_EQ(reply[3], 0x00) << "status";
  }
}

class SimBroadcomKernel : public SimUartTest {
 protected:
  SimBroadcomKernel() : SimUartTest("broadcom") {}
};

}  // namespace

// The kernel's Broadcom driver stops its set-up unless Read Verbose Config (7
// bytes with the status), Read Controller Features (9), Read Local Name (249),
// Read Local Version (9) and Read BD_ADDR (7) come back in full; the baud-rate
// and clock commands only need their status.
TEST_F(SimBroadcomKernel, AnswersTheBroadcomSetUpInTheLengthsTheDriverChecks) {
  expect_full_answers({
      {0x0C03, {}, 0},
      {0x1001, {}, 8},
      {0xFC79, {}, 6},
      {0xFC6E, {}, 8},
      {0x0C14, {}, 248},
      {0xFC45, {0x01}, 0},
      {0xFC18, {0x00, 0x00, 0x80, 0x84, 0x1E, 0x00}, 0},
      {0x1009, {}, 6},
  });
  // A BCM43430A1's verbose config: chip id 93, target 0, build base 1, build 2.
  EXPECT_EQ(command_complete(0xFC79, {}), (SimBytes{0x01, 0x79, 0xFC, 0x00, 0x5D, 0x00, 0x01, 0x00, 0x02, 0x00}));
}

// A test's own verbose config and controller features are sent as given.
TEST_F(SimBroadcomKernel, VerboseConfigAndFeaturesComeFromTheModelsValues) {
  sim.modify([](SimState &s) {
    s.values["verbose_config"] = {0x66, 0x01, 0x02, 0x03, 0x04, 0x05};
    s.values["controller_features"] = {0x11};
  });
  EXPECT_EQ(command_complete(0xFC79, {}), (SimBytes{0x01, 0x79, 0xFC, 0x00, 0x66, 0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(command_complete(0xFC6E, {}), (SimBytes{0x01, 0x6E, 0xFC, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0}));
}

// The record of a download, as a file: the records after Download
// Minidriver without their type bytes, Launch RAM included; what came
// before the download and the commands after it are not in it.
TEST_F(SimBroadcomKernel, TheDownloadsRecordIsTheFileItCameFrom) {
  const SimBytes file = {0x4C, 0xFC, 0x05, 0x00, 0x10, 0x20, 0x00, 0xAA,
                         0x4C, 0xFC, 0x04, 0x04, 0x10, 0x20, 0x00,
                         0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
  command_complete(0xFC4C, {0x00, 0x00, 0x00, 0x00, 0x99});  // outside a download
  command_complete(0xFC2E, {});
  for (size_t at = 0; at < file.size();) {
    uint16_t opcode = static_cast<uint16_t>(file[at] | file[at + 1] << 8);
    size_t length = file[at + 2];
    command_complete(opcode, SimBytes(file.begin() + static_cast<long>(at) + 3, file.begin() + static_cast<long>(at + 3 + length)));
    at += 3 + length;
  }
  command_complete(0x0C03, {});
  command_complete(0xFC79, {});
  EXPECT_EQ(sim_broadcom_firmware_file(sim.snapshot()), file);
}

// BlueZ offers Secure Simple Pairing and LE only where page 0 of the features
// says so; the controller is BR/EDR too, and page 1 holds what the host
// enabled, until a reset clears it.
TEST_F(SimUartTest, IsABrEdrAndLeControllerWithTheHostsFeaturesOnPageOne) {
  SimBytes features = command_complete(0x1003, {});
  ASSERT_EQ(features.size(), 4u + 8);
  EXPECT_TRUE(features[4 + 6] & 0x08) << "secure simple pairing";
  EXPECT_TRUE(features[4 + 4] & 0x40) << "LE supported (controller)";
  EXPECT_FALSE(features[4 + 4] & 0x20) << "BR/EDR not supported";
  EXPECT_TRUE(features[4 + 7] & 0x80) << "extended features";
  SimBytes page0 = command_complete(0x1004, {0x00});
  EXPECT_EQ(SimBytes(page0.begin() + 6, page0.end()), SimBytes(features.begin() + 4, features.end()));

  EXPECT_EQ(command_complete(0x1004, {0x01}), (SimBytes{0x01, 0x04, 0x10, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  command_complete(0x0C56, {0x01});
  command_complete(0x0C6D, {0x01, 0x00});
  EXPECT_EQ(command_complete(0x1004, {0x01}), (SimBytes{0x01, 0x04, 0x10, 0x00, 0x01, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(command_complete(0x1004, {0x02})[3], kSimStatusInvalidParameters);
  command_complete(0x0C03, {});
  EXPECT_EQ(command_complete(0x1004, {0x01})[6], 0x00);
}

// What the kernel sends to a BR/EDR + LE controller in its start-up, when
// it powers it and when it scans for LE devices, all answered in full.
TEST_F(SimUartTest, AnswersTheLeAndSettingCommandsOfTheKernelInFullLength) {
  expect_full_answers({
      {0x1004, {0x01}, 10},
      {0x0C56, {0x01}, 0},
      {0x0C52, SimBytes(241, 0), 0},
      {0x0C45, {0x02}, 0},
      {0x0C20, {0x00}, 0},
      {0x0C18, {0x00, 0x20}, 0},
      {0x0C47, {0x00}, 0},
      {0x0C3A, {0x01, 0x33, 0x8B, 0x9E}, 0},
      {0x0C6D, {0x01, 0x00}, 0},
      {0x2001, SimBytes(8, 0x1F), 0},
      {0x2002, {}, 3},
      {0x2003, {}, 8},
      {0x201C, {}, 8},
      {0x2005, SimBytes(6, 0xC0), 0},
      {0x2006, SimBytes(15, 0), 0},
      {0x2008, SimBytes(32, 0), 0},
      {0x2009, SimBytes(32, 0), 0},
      {0x200A, {0x00}, 0},
      {0x200B, {0x01, 0x60, 0x00, 0x30, 0x00, 0x00, 0x00}, 0},
      {0x200C, {0x01, 0x01}, 0},
      {0x0402, {}, 0},
  });
}

// Inquiry is a command the controller takes with a Command Status; with no
// device in range it then ends with Inquiry Complete, status 0.
TEST_F(SimUartTest, InquiryGetsACommandStatusThenInquiryComplete) {
  testsupport::ScopedWaitLimit bound("10000");  // a missing event fails the test instead of hanging it
  const SimBytes general_inquiry = {0x33, 0x8B, 0x9E, 0x08, 0x00};
  uint8_t reply[kHciMaxParameters];
  size_t length = 0;
  ASSERT_EQ(hci_exchange(0x0401, general_inquiry.data(), general_inquiry.size(), reply, &length, 0x0F), 0);
  EXPECT_EQ(SimBytes(reply, reply + length), (SimBytes{0x00, 0x01, 0x01, 0x04}));
  uint8_t event[kEventBufferSize];
  ASSERT_EQ(hci_wait_event(0x01, kAnyOpcode, event, &length), 0);
  EXPECT_EQ(SimBytes(event, event + 3), (SimBytes{0x01, 0x01, 0x00}));
}
