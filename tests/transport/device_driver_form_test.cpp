// The device command when the management driver is present: its own options.
#include <gtest/gtest.h>

#include <memory>

#include "power/mgmt.h"
#include "sim/sim.h"
#include "support/driver_server.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"
#include "transport/uart.h"

using testsupport::LineRun;
using testsupport::run_line;

namespace {

const char kUsage[] =
    "device - Pick a device\n"
    "-D           - Open the default device.\n"
    "-C           - Close the default device.\n"
    "\n";
const char kUnavailable[] = "The kernel-driver transport is not available in this build.\n";

class DeviceDriverForm : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvabt_mgmt_forget();
    transport_reset();
    root.dir().make_dir("run");
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    root.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
    ASSERT_TRUE(kolvabt_mgmt_present());
  }
  void TearDown() override {
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
    kolvabt_mgmt_forget();
    server.reset();
  }
  testsupport::ScopedRoot root;
  std::unique_ptr<testsupport::DriverServer> server;
};

}  // namespace

// The usage follows unless the last option was -D or -C; every run returns 0.
TEST_F(DeviceDriverForm, OptionsAndUsage) {
  struct Case {
    const char *line;
    std::string err;
  };
  const Case cases[] = {
      {"device", kUsage},
      {"device -h", kUsage},
      {"device -h -D", kUnavailable},
      {"device -D -h", std::string(kUnavailable) + kUsage},
      {"device -C", "Device not Opened\n"},
      {"device -C -D", std::string("Device not Opened\n") + kUnavailable},
      {"device -d /dev/null", std::string("device: invalid option -- 'd'\n") + kUsage},
      {"device -D -s 9600", std::string(kUnavailable) + "device: invalid option -- 's'\n" + kUsage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    LineRun r = run_line(c.line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(transport.is_open, 0);
  }
}

// -C closes whatever device is open.
TEST_F(DeviceDriverForm, CloseClosesTheOpenDevice) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  LineRun r = run_line("device -C");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_EQ(run_line("device -C").err, "Device not Opened\n");
}
