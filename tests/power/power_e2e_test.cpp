// SPDX-License-Identifier: Apache-2.0
// The real binary drives the nodes and the management driver as a user at the shell would see it.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "power_fixture.h"
#include "support/driver_server.h"
#include "support/process.h"

using testsupport::TempDir;

namespace {

// Opens and closes of the files in dir, as the kernel reports them.
class NodeWatch {
 public:
  explicit NodeWatch(const std::string &dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE) < 0)
      ADD_FAILURE() << "cannot watch " << dir;
  }
  ~NodeWatch() { close(fd_); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    powertest::read_node_events(fd_, &out);
    return out;
  }

 private:
  int fd_ = -1;
};

struct Board {
  TempDir root;
  std::string log = root.path() + "/log.txt";
  Board() {
    for (const char *node : {"btpoweroff", "btreset", "btwake"}) root.write(std::string("dev/") + node, "");
  }
  // With sleeps, the pulses' waits are recorded instead of sat out.
  testsupport::RunResult run(const std::string &commands, const testsupport::SkippedSleeps *sleeps = nullptr) {
    testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log}},
                                    .unset_env = {"BT_BAUDRATE"}};
    if (sleeps) options.env.merge(sleeps->env());
    return testsupport::run_tarnwick({"-c", commands}, options);
  }
};

using Events = std::vector<std::string>;

}  // namespace

// Each command line holds and lets go of the right node in the right order, and logs what it did.
TEST(PowerEndToEnd, NodesAndLogThroughTheBinary) {
  struct Case {
    const char *commands;
    Events events;
    const char *log;
    const char *err;
    std::vector<uint64_t> waits;  // microseconds: a pulse less the 10 ms that opening and closing take
  };
  const Case cases[] = {
      {"power off", {"open btpoweroff", "close btpoweroff"}, "info Tarnwick: bluetooth power is now OFF\n", "", {}},
      {"power off\npower on", {"open btpoweroff", "close btpoweroff"},
       "info Tarnwick: bluetooth power is now OFF\ninfo Tarnwick: bluetooth power is now ON\n", "", {}},
      {"reset pulse 250", {"open btpoweroff", "close btpoweroff"},
       "info Tarnwick: bluetooth reset was pulsed 250 ms\n", "", {240000}},
      {"wake on\nwake pulse 20", {"open btwake", "close btwake", "open btwake", "close btwake"},
       "info Tarnwick: bluetooth wake was pulsed 20 ms\n", "", {10000}},
      {"wake on\nquit", {"open btwake", "close btwake"}, "", "", {}},
      {"power", {}, "error Tarnwick: usage: power [on|off]\n", "usage: power [on|off]\npower returned 1\n", {}},
      {"reset -h", {}, "info Tarnwick: usage: reset [on|off|pulse ms]\n", "usage: reset [on|off|pulse ms]\n",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    Board board;
    NodeWatch watch(board.root.path() + "/dev");
    testsupport::SkippedSleeps sleeps;
    testsupport::RunResult r = board.run(c.commands, &sleeps);
    EXPECT_EQ(sleeps.slept(), c.waits);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(watch.events(), c.events);
    EXPECT_EQ(testsupport::read_file(board.log), testsupport::startup_log() + c.log);
  }
}

// Where the nodes are missing, the commands still succeed and the failures are only logged.
TEST(PowerEndToEnd, MissingNodes) {
  TempDir root;
  std::string log = root.path() + "/log.txt";
  auto r = testsupport::run_tarnwick({"-c", "power off\nreset pulse 250\nwake on\nwake pulse 5"},
                                     {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::read_file(log), testsupport::startup_log() +
                                             "info Tarnwick: bluetooth power is now OFF\n"
                                             "error Tarnwick: tarnwick: wake failed: error 2\n");
}

// With the management driver registered, the binary powers through it and never touches the node.
TEST(PowerEndToEnd, ManagementDriverThroughTheBinary) {
  Board board;
  board.root.make_dir("run");
  testsupport::DriverServer server(board.root.path() + "/run/mgmt.sock");
  server.answer(0, {});
  server.answer(1, {});
  board.root.write("etc/tarnwick/registry/mgmt.json",
                   R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  NodeWatch watch(board.root.path() + "/dev");
  testsupport::RunResult r = board.run("power off\nreset pulse 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(watch.events(), Events{});
  EXPECT_EQ(server.selectors(), (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(testsupport::read_file(board.log),
            testsupport::startup_log() +
            "default kolvabt_mgmt: kolvabt_mgmt_connect: Service KolvaBTMgmt connected!\n"
            "default kolvabt_mgmt: kolvabt_power_off: BT device powered off!\n"
            "info Tarnwick: bluetooth power is now OFF\n"
            "default kolvabt_mgmt: kolvabt_power_off: BT device powered off!\n"
            "default kolvabt_mgmt: kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!\n"
            "default kolvabt_mgmt: kolvabt_power_on: BT device powered on/reset!\n"
            "info Tarnwick: bluetooth reset was pulsed 10 ms\n");
}
