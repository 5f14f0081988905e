// SPDX-License-Identifier: Apache-2.0
// The suite's main: before each test every process-wide record is put back as
// at start-up, so tests pass in any order and in one process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/process_state.h"

namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override { process_state_reset(); }
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every controller of the suite is a simulator: the built-in stand-in images
  // may be sent to it (and the binaries the tests start inherit this). The
  // tests of the refusal unset it.
  setenv("TARNWICK_STANDIN_FIRMWARE", "1", 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return RUN_ALL_TESTS();
}
