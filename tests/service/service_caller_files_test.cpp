// SPDX-License-Identifier: Apache-2.0
// RunCommand from a caller other than root opens every file and line the
// commands name as that caller: what the caller could not open itself is
// refused with the command's usual failure and a log line naming the uid; the
// configured UART stays the service's own.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/bus_fixture.h"
#include "sim/sim.h"

using servicetest::CallResult;
using servicetest::ServiceBus;

namespace {

constexpr uid_t kCaller = 65534;
constexpr gid_t kCallerPrimary = 65533;
constexpr gid_t kCallerGroup = 65534;  // also the allowed group

class CallerFiles : public ServiceBus {
 protected:
  void SetUp() override {
    ServiceBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    REQUIRE_PROGRAM("setpriv", "util-linux");
    group *nogroup = getgrgid(kCallerGroup);
    ASSERT_NE(nogroup, nullptr);
    extra_env_["TARNWICK_ALLOWED_GROUP"] = nogroup->gr_name;
    for (Sim *sim : {&configured_, &root_only_, &callers_}) ASSERT_EQ(sim->start(), 0);
    chmod(configured_.path().c_str(), 0600);
    chmod(root_only_.path().c_str(), 0600);
    ASSERT_EQ(chown(callers_.path().c_str(), kCaller, kCallerGroup), 0);
    extra_env_["BT_UART"] = configured_.path();
    secret_ = private_file("secret.hcd", 0, 0, 0600);
    by_group_ = private_file("group.hcd", 0, kCallerGroup, 0640);
    by_primary_ = private_file("primary.hcd", 0, kCallerPrimary, 0640);
    ASSERT_NO_FATAL_FAILURE(start_service());
  }

  std::string private_file(const char *name, uid_t uid, gid_t gid, mode_t mode) {
    std::string path = dir_.write(name, "");
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    chmod(path.c_str(), mode);
    return path;
  }

  CallResult run_as_caller(const std::string &commands) {
    std::string setpriv = testsupport::find_program("setpriv");
    return busctl_request({"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s", commands},
                          {setpriv, "--reuid", std::to_string(kCaller), "--regid", std::to_string(kCallerPrimary),
                           "--groups", std::to_string(kCallerGroup)});
  }

  std::string refusal(const std::string &path) {
    return "error Tarnwick: RunCommand refused for uid " + std::to_string(kCaller) + ": " + path +
           ": Permission denied\n";
  }

  Sim configured_, root_only_, callers_;
  std::string secret_, by_group_, by_primary_;
};

bool has_reset(Sim &sim) {
  for (uint16_t opcode : sim.commands())
    if (opcode == 0x0C03) return true;
  return false;
}

}  // namespace

// A line the caller cannot open is refused and never opened; one it owns works.
TEST_F(CallerFiles, DeviceOpensOnlyLinesTheCallerCouldOpen) {
  size_t before = log().size();
  CallResult refused = run_as_caller("device -d " + root_only_.path() + "\nhci reset");
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.reply["result"], 3);
  std::string logged = log().substr(before);
  EXPECT_EQ(logged.rfind(refusal(root_only_.path()), 0), 0u) << logged;
  EXPECT_TRUE(root_only_.commands().empty());

  CallResult allowed = run_as_caller("device -d " + callers_.path() + "\nhci reset");
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.reply["result"], 0);
  EXPECT_TRUE(has_reset(callers_));
}

// A line opened as the caller is closed when the caller's request ends: the next request, root's
// here, finds no device and sends nothing on it. The service's own line stays open across requests.
TEST_F(CallerFiles, CallersLineIsClosedWhenItsRequestEnds) {
  auto as_root = [&](const std::string &commands) {
    return busctl_request({"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s", commands});
  };
  CallResult opened = run_as_caller("device -d " + callers_.path());
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.reply["result"], 0);
  callers_.clear_record();
  CallResult next = as_root("hci reset");  // says that no device is open, as without a request before it
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_TRUE(callers_.commands().empty());

  CallResult own = run_as_caller("device -D");
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.reply["result"], 0);
  CallResult after = as_root("hci reset");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.reply["result"], 0);
  EXPECT_TRUE(has_reset(configured_));
}

// The configured UART is the service's, by "device -D" or by its name.
TEST_F(CallerFiles, ConfiguredUartStaysTheServicesOwn) {
  for (const std::string &open : {std::string("device -D"), "device -d " + configured_.path()}) {
    SCOPED_TRACE(open);
    configured_.clear_record();
    CallResult call = run_as_caller(open + "\nhci reset");
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["result"], 0);
    EXPECT_TRUE(has_reset(configured_));
  }
}

// Firmware files are read as the caller: through its groups (the primary one
// too), never through the service's root.
TEST_F(CallerFiles, FirmwareFilesAreReadAsTheCaller) {
  struct Row {
    std::string command;
    std::string path;
    bool refused;
  };
  const Row rows[] = {
      {"bcm -w", secret_, true},
      {"ulx -w", secret_, true},
      {"ulx -w", by_group_, false},
      {"ulx -w", by_primary_, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.command + " " + row.path);
    size_t before = log().size();
    CallResult call = run_as_caller("device -d " + callers_.path() + "\n" + row.command + " " + row.path);
    ASSERT_TRUE(call.ok) << call.error;
    std::string logged = log().substr(before);
    if (row.refused) {
      EXPECT_NE(call.reply["result"], 0);
      EXPECT_NE(logged.find(refusal(row.path)), std::string::npos) << logged;
    } else {
      EXPECT_EQ(call.reply["result"], 0);
      EXPECT_EQ(logged.find("RunCommand refused"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("Unable to load HCD"), std::string::npos) << logged;
    }
  }
  // Root's requests are as before, and the caller's identity is gone after each request.
  CallResult as_root = busctl_request({"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s",
                                       "device -d " + root_only_.path() + "\nhci reset"});
  ASSERT_TRUE(as_root.ok) << as_root.error;
  EXPECT_EQ(as_root.reply["result"], 0);
  EXPECT_TRUE(has_reset(root_only_));
}
