// SPDX-License-Identifier: Apache-2.0
// The device command when the management driver is present: its own options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/mgmt.h"
#include "sim/sim.h"
#include "support/driver_server.h"
#include "support/sim_fixture.h"
#include "transport/kolvabt_hci.h"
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

class DeviceDriverForm : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvabt_mgmt_forget();
    kolvabt_hci_reset_state();
    transport_reset();
    root.dir().make_dir("run");
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    hci = std::make_unique<testsupport::DriverServer>(root.path() + "/run/hci.sock");
    hci->answer(kKolvaBTHciOpen, {});
    hci->answer(kKolvaBTHciClose, {});
    root.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"},
                                                     {"name": "KolvaBTHci", "driver": "unix:/run/hci.sock"}]})");
    ASSERT_TRUE(kolvabt_mgmt_present());
  }
  void TearDown() override {
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
    kolvabt_hci_reset_state();
    kolvabt_mgmt_forget();
    server.reset();
    hci.reset();
  }
  testsupport::ScopedRoot root;
  std::unique_ptr<testsupport::DriverServer> server;
  std::unique_ptr<testsupport::DriverServer> hci;
};

}  // namespace

// The usage follows unless the last option was -D or -C; -D opens the driver transport; every run returns 0.
TEST_F(DeviceDriverForm, OptionsAndUsage) {
  struct Case {
    const char *line;
    std::string err;
    bool opens;
  };
  const Case cases[] = {
      {"device", kUsage, false},
      {"device -h", kUsage, false},
      {"device -h -D", "", true},
      {"device -D -h", kUsage, true},
      {"device -C", "Device not Opened\n", false},
      {"device -C -D", "Device not Opened\n", true},
      {"device -D -C", "", false},
      {"device -d /dev/null", std::string("device: invalid option -- 'd'\n") + kUsage, false},
      {"device -D -s 9600", std::string("device: invalid option -- 's'\n") + kUsage, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    LineRun r = run_line(c.line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(transport.is_open, c.opens ? 1 : 0);
    if (c.opens) {
      EXPECT_STREQ(transport.name, "KolvaBT HCI device");
    }
    if (transport.is_open) transport.ops.close(transport.handle);
  }
}

// -D on an open driver transport binds the record again without asking the driver.
TEST_F(DeviceDriverForm, OpenTwiceCallsTheDriverOnce) {
  EXPECT_EQ(run_line("device -D").err, "");
  EXPECT_EQ(run_line("device -D").err, "");
  EXPECT_EQ(transport.is_open, 1);
  EXPECT_EQ(hci->selectors(), std::vector<uint32_t>{kKolvaBTHciOpen});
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

// A driver that refuses the open leaves nothing open; -D then fails only under TARNWICK_STRICT.
TEST_F(DeviceDriverForm, RefusedOpenFailsOnlyUnderStrict) {
  testsupport::DriverReply busy;  // the controller is not to be had
  busy.code = kDriverOffline;
  hci->answer(kKolvaBTHciOpen, busy);
  struct Row {
    const char *strict;  // null: unset
    int status;
  };
  for (const Row &row : {Row{nullptr, 0}, Row{"1", 3}}) {
    SCOPED_TRACE(row.strict ? row.strict : "unset");
    if (row.strict) setenv("TARNWICK_STRICT", row.strict, 1);
    else unsetenv("TARNWICK_STRICT");
    LineRun r = run_line("device -D");
    unsetenv("TARNWICK_STRICT");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.status ? "device returned 3\n" : "");
    EXPECT_EQ(transport.is_open, 0);
  }
}
