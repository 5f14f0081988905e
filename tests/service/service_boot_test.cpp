// SPDX-License-Identifier: Apache-2.0
// "RunBuiltinScript" brings the simulated sample board up and reports its firmware and module vendor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "identify/identify.h"
#include "service/bus_fixture.h"
#include "service/service_request.h"
#include "shell/process_state.h"
#include "shell/shell.h"
#include "sim/sim.h"
#include "support/sample_board.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"

using servicetest::CallResult;
using servicetest::ServiceBus;

namespace {

std::string sample_board() { return testsupport::sample_board_dir(); }

int32_t sample_manufacturer(const std::string &root) {
  setenv("TARNWICK_ROOT", root.c_str(), 1);
  identify_clear_caches();
  int32_t code = platform_manufacturer();
  identify_clear_caches();
  unsetenv("TARNWICK_ROOT");
  return code;
}

// The sample board in the service's root, its BCM4350C5 simulated on BT_UART.
class SampleBoardBus : public ServiceBus {
 protected:
  void board_with_controller(Sim &sim) {
    std::filesystem::copy(sample_board(), root_, std::filesystem::copy_options::recursive);
    sim.modify([](SimState &s) {
      s.manufacturer = 15;
      s.lmp_subversion = 0x6607;
    });
    ASSERT_EQ(sim.start(), 0);
    extra_env_["BT_UART"] = sim.path();
  }
};

}  // namespace

// A boot request runs the whole bring-up and replies 0 with the firmware name; init after it replies 0 too.
TEST_F(SampleBoardBus, RunBuiltinScriptBootsTheSampleBoard) {
  REQUIRE_SAMPLE_BOARD();
  Sim sim("broadcom");
  ASSERT_NO_FATAL_FAILURE(board_with_controller(sim));
  testsupport::SkippedSleeps sleeps;  // the script's msleep lines only pace the controller
  extra_env_.merge(sleeps.env());
  ASSERT_NO_FATAL_FAILURE(start_service());

  CallResult boot = request_text("RunBuiltinScript", "script", "boot");
  ASSERT_TRUE(boot.ok) << boot.error;
  EXPECT_EQ(boot.reply["result"], 0);
  EXPECT_EQ(boot.reply["firmware"], "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd");
  int32_t manufacturer = sample_manufacturer(root_);
  EXPECT_NE(manufacturer, -1);
  EXPECT_EQ(boot.reply["manufacturer"], manufacturer);
  EXPECT_FALSE(boot.reply.contains("output"));
  EXPECT_EQ(sim.snapshot().values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(testsupport::read_file(service_err()).find("returned"), std::string::npos)
      << testsupport::read_file(service_err());
  EXPECT_EQ(sleeps.slept(), testsupport::kBootWaitsUs);

  // The boot's quit closed the device; init only quits again.
  size_t sent = sim.packets().size();
  CallResult init = request_text("RunBuiltinScript", "script", "init");
  ASSERT_TRUE(init.ok) << init.error;
  EXPECT_EQ(init.reply["result"], 0);
  EXPECT_EQ(init.reply["firmware"], boot.reply["firmware"]);
  EXPECT_EQ(sim.packets().size(), sent);
  EXPECT_TRUE(service_->running());
  sim.stop();
}

// The statuses of a sequence that finds no script come back as the result.
TEST_F(ServiceBus, RunBuiltinScriptReportsSequenceStatus) {
  // No registry at all: no product hash.
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult call = request_text("RunBuiltinScript", "script", "boot");
  ASSERT_TRUE(call.ok) << call.error;
  EXPECT_EQ(call.reply["result"], 10);
  EXPECT_EQ(call.reply["manufacturer"], -1);
  EXPECT_EQ(call.reply["firmware"], "");
}

// On an internal build the boot reply's firmware name is also logged; elsewhere it is not. The
// request handler runs in this process, so the boot's waits are recorded instead of slept.
TEST(BuiltinScriptRequest, FirmwareNameLoggedOnInternalBuildsOnly) {
  REQUIRE_SAMPLE_BOARD();
  testsupport::TempDir root;
  std::filesystem::copy(sample_board(), root.path(), std::filesystem::copy_options::recursive);
  Sim sim("broadcom");
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  ASSERT_EQ(sim.start(), 0);
  setenv("TARNWICK_ROOT", root.path().c_str(), 1);
  setenv("BT_UART", sim.path().c_str(), 1);
  unsetenv("BT_BAUDRATE");
  service_mode = true;
  const std::string firmware = "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd";
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal" : "not internal");
    root.write("etc/tarnwick/registry/00-device-info.json",
               std::string("{ \"device-info\": { \"product-hash\": ") +
                   "\"c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313\", \"internal-build\": " +
                   (internal ? "true" : "false") + " } }\n");
    process_state_reset();  // a fresh service process each time
    service_mode = true;
    ServiceRequest request;
    request.has_id = true;
    request.id = "RunBuiltinScript";
    request.script = {ParamState::Text, "boot"};
    ServiceReply reply;
    testsupport::SleepRecorder sleeps;
    log_capture_begin();
    std::string err = testsupport::capture_stderr([&] { service_run_builtin_script(request, &reply); });
    std::string log = log_capture_end();
    EXPECT_EQ(err.find("returned"), std::string::npos) << err;
    EXPECT_EQ(reply.result, 0);
    EXPECT_TRUE(reply.has_platform);
    EXPECT_EQ(reply.firmware, firmware);
    EXPECT_EQ(log.find("default Tarnwick: Firmware is " + firmware + "\n") != std::string::npos, internal) << log;
  }
  service_mode = false;
  unsetenv("BT_UART");
  unsetenv("TARNWICK_ROOT");
  sim.stop();
}

// A firmware name that is not UTF-8 still gets a reply, its stray bytes shown as U+FFFD.
TEST_F(ServiceBus, FirmwareNameThatIsNotUtf8IsReplied) {
  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  extra_env_["BT_UART"] = sim.path();
  std::string firmware = dir_.write("fw-\xff.hcd", "");
  std::string script = dir_.write("root/etc/tarnwick/load.script", "device -D\nbcm -w " + firmware + "\n");
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult load = request_text("RunExternalScript", "script", script);
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(testsupport::read_file(service_err()).find("returned"), std::string::npos)
      << testsupport::read_file(service_err());

  CallResult call = request_text("RunBuiltinScript", "script", "none");
  ASSERT_TRUE(call.ok) << call.error;
  EXPECT_EQ(call.reply["result"], 1);
  EXPECT_EQ(call.reply["firmware"], dir_.path() + "/fw-\xEF\xBF\xBD.hcd");
  sim.stop();
}
