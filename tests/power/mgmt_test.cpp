// SPDX-License-Identifier: Apache-2.0
// The management driver: found once or known absent, open failures retried, power methods and their log lines.
#include "power_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

using powertest::PowerTest;
using testsupport::DriverReply;

namespace {

std::string mgmt_line(const char *level, const char *text) {
  return std::string(level) + " kolvabt_mgmt: " + text + "\n";
}

}  // namespace

using MgmtTest = PowerTest;

// Without the driver in the registry the first test searches once; later tests do not search again.
TEST_F(MgmtTest, AbsentDriverIsRememberedAndSilent) {
  log_capture_begin();
  EXPECT_FALSE(kolvabt_mgmt_present());
  EXPECT_EQ(kolvabt_mgmt_connect(), 5);
  EXPECT_EQ(log_capture_end(), "");

  // The driver registering later is not seen: the registry is not asked again.
  testsupport::DriverServer &server = serve_mgmt();
  EXPECT_FALSE(kolvabt_mgmt_present());
  EXPECT_EQ(server.connections(), 0);

  log_capture_begin();
  EXPECT_EQ(kolvabt_power_on(), 5u);
  EXPECT_EQ(kolvabt_power_off(), 5u);
  EXPECT_EQ(log_capture_end(),
            mgmt_line("default", "kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!") +
                mgmt_line("error", "kolvabt_power_on: kolvabt_mgmt_connect returned 0x00000005") +
                mgmt_line("error", "kolvabt_power_off: kolvabt_mgmt_connect returned 0x00000005"));
  EXPECT_EQ(server.connections(), 0);
}

// A driver that refuses the open is asked again on every test, each failure logged, until it accepts.
TEST_F(MgmtTest, RefusedOpenIsLoggedAndRetried) {
  testsupport::DriverServer &server = serve_mgmt();
  server.answer_open(kDriverNotWritable);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    log_capture_begin();
    EXPECT_FALSE(kolvabt_mgmt_present());
    EXPECT_EQ(log_capture_end(),
              mgmt_line("error", "kolvabt_mgmt_connect: registry_driver_open returned 0x00000015"));
  }
  EXPECT_EQ(server.connections(), 3);

  server.answer_open(0);
  log_capture_begin();
  EXPECT_TRUE(kolvabt_mgmt_present());
  EXPECT_TRUE(kolvabt_mgmt_present());  // once connected, no new connection
  EXPECT_EQ(log_capture_end(), mgmt_line("default", "kolvabt_mgmt_connect: Service KolvaBTMgmt connected!"));
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(server.open_types(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// A registered driver whose socket is gone fails each open with the reason and the driver code.
TEST_F(MgmtTest, DriverWithoutItsProcess) {
  root_.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/gone.sock"}]})");
  for (int i = 0; i < 2; i++) {
    log_capture_begin();
    EXPECT_EQ(kolvabt_mgmt_connect(), 5);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("error kolvabt_mgmt: Driver unix:/run/gone.sock: cannot connect to "), std::string::npos)
        << log;
    EXPECT_EQ(log.find(" Tarnwick: "), std::string::npos) << log;
    EXPECT_NE(log.find(mgmt_line("error", "kolvabt_mgmt_connect: registry_driver_open returned 0x0000001A")),
              std::string::npos)
        << log;
  }
}

// Power on and off call selectors 0 and 1 with nothing in or out, logging before and after.
TEST_F(MgmtTest, PowerOnAndOffThroughTheDriver) {
  testsupport::DriverServer &server = serve_mgmt();
  log_capture_begin();
  EXPECT_EQ(kolvabt_power_on(), 0u);
  EXPECT_EQ(kolvabt_power_off(), 0u);
  EXPECT_EQ(log_capture_end(), mgmt_line("default", "kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!") +
                                   mgmt_line("default", "kolvabt_mgmt_connect: Service KolvaBTMgmt connected!") +
                                   mgmt_line("default", "kolvabt_power_on: BT device powered on/reset!") +
                                   mgmt_line("default", "kolvabt_power_off: BT device powered off!"));
  EXPECT_EQ(server.selectors(), (std::vector<uint32_t>{0, 1}));
  for (const auto &call : server.calls()) {
    EXPECT_TRUE(call.scalars.empty());
    EXPECT_TRUE(call.structure.empty());
    EXPECT_TRUE(call.segments.empty());
    EXPECT_EQ(call.scalar_output_capacity, 0u);
    EXPECT_EQ(call.structure_output_capacity, 0u);
  }

  // Connected: the registry is not asked again, even if the entry is gone.
  std::remove((root_.registry_dir() + "/mgmt.json").c_str());
  log_capture_begin();
  EXPECT_EQ(kolvabt_power_on(), 0u);
  EXPECT_EQ(log_capture_end(), mgmt_line("default", "kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!") +
                                   mgmt_line("default", "kolvabt_power_on: BT device powered on/reset!"));
  EXPECT_EQ(server.connections(), 1);
}

// A method the driver fails returns the driver's code and logs it with the call's name.
TEST_F(MgmtTest, MethodFailureReturnsTheDriverCode) {
  testsupport::DriverServer &server = serve_mgmt();
  DriverReply failed;
  failed.code = kDriverDeviceError;
  server.answer(0, failed);
  server.answer(1, failed);
  ASSERT_TRUE(kolvabt_mgmt_present());
  log_capture_begin();
  EXPECT_EQ(kolvabt_power_on(), kDriverDeviceError);
  EXPECT_EQ(kolvabt_power_off(), kDriverDeviceError);
  EXPECT_EQ(log_capture_end(), mgmt_line("default", "kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!") +
                                   mgmt_line("error", "kolvabt_power_on: registry_driver_call returned 0x00000018") +
                                   mgmt_line("error", "kolvabt_power_off: registry_driver_call returned 0x00000018"));
}

// A management driver on the kernel's interface, where the kernel has no Bluetooth sockets, is never present.
TEST_F(MgmtTest, KernelInterfaceWithoutBluetoothSockets) {
  int probe = socket(31, SOCK_RAW | SOCK_CLOEXEC, 1);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  root_.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "mgmt:0"}]})");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    log_capture_begin();
    EXPECT_FALSE(kolvabt_mgmt_present());
    EXPECT_EQ(log_capture_end(),
              std::string("error kolvabt_mgmt: Driver mgmt:0: cannot open the kernel's Bluetooth management socket: ") +
                  strerror(EAFNOSUPPORT) + "\n" +
                  mgmt_line("error", "kolvabt_mgmt_connect: registry_driver_open returned 0x00000005"));
  }
}
