// SPDX-License-Identifier: Apache-2.0
// A second bring-up finds the controller where the first left it: at its fast
// speed after a whole boot, or in the middle of a download that was killed.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bcm/hcd_fixtures.h"
#include "sim/sim.h"
#include "support/in_process.h"
#include "support/process.h"
#include "support/sample_board.h"

namespace {

constexpr const char *kRecovered =
    "default Tarnwick: Controller answered at 3000000 baud, left there by an earlier run; set back to 115200\n";
constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpSetBaud = 0xFC18;
constexpr uint16_t kOpWriteRam = 0xFC4C;

// A run of -F boot through the binary: what it said and its log.
struct Boot {
  testsupport::RunResult result;
  std::string log;
};

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SAMPLE_BOARD();
    ASSERT_TRUE(testsupport::copy_sample_board(root));
    testsupport::make_sample_controller(sim);
  }
  // As the boot unit runs it: strict statuses and a wait limit.
  std::map<std::string, std::string> env(const std::string &log) const {
    return {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}, {"TARNWICK_LOG", log},
            {"TARNWICK_STRICT", "1"}, {"TARNWICK_WAIT_MS", "3000"}};
  }
  Boot boot(const std::string &name) {
    std::string log = root.path() + "/" + name + ".log";
    testsupport::RunOptions options{.env = env(log), .unset_env = {"BT_BAUDRATE"}};
    options.env.merge(sleeps.env());
    testsupport::RunResult r = testsupport::run_tarnwick({"-F", "boot"}, options);
    return {r, testsupport::read_file(log)};
  }
  testsupport::TempDir root;
  Sim sim{"broadcom"};
  testsupport::SkippedSleeps sleeps;  // the script's msleep lines only pace the hardware
};

// The commands of a record, each with the host's speed when it came, from the first of opcode on
// (after skip of them), noise left out.
std::vector<std::pair<SimBytes, uint32_t>> commands_from(const std::vector<SimPacket> &packets, uint16_t opcode,
                                                         int skip = 0) {
  std::vector<std::pair<SimBytes, uint32_t>> out;
  bool on = false;
  for (const SimPacket &p : packets) {
    if (p.kind != SimPacketKind::Command) continue;
    if (!on && p.opcode() == opcode && skip-- == 0) on = true;
    if (on) out.emplace_back(p.bytes, p.speed);
  }
  return out;
}

size_t count_of(const std::string &text, const std::string &line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

}  // namespace

// Two boots against one controller that keeps its speed (no power cycle) both come up; the second
// finds it at the board's 3000000, sets it back to 115200 and then sends what the first sent after
// its reset, byte for byte and speed for speed.
TEST_F(Restart, SecondBootFindsTheControllerAtItsFastSpeed) {
  sim.set_wire({});
  ASSERT_EQ(sim.start(), 0);
  Boot first = boot("first");
  EXPECT_EQ(first.result.status, 0) << first.result.err;
  EXPECT_EQ(first.log.find("Controller answered"), std::string::npos) << first.log;
  ASSERT_EQ(sim.controller_speed(), 3000000u);
  std::vector<SimPacket> first_packets = sim.packets();
  sim.clear_record();

  Boot second = boot("second");
  EXPECT_EQ(second.result.status, 0) << second.result.err;
  EXPECT_EQ(second.result.err.find("returned"), std::string::npos) << second.result.err;
  EXPECT_EQ(second.result.err.find("No answer"), std::string::npos) << second.result.err;
  EXPECT_EQ(count_of(second.log, kRecovered), 1u) << second.log;
  EXPECT_NE(second.result.out.find("Issued HCI Reset"), std::string::npos) << second.result.out;

  // The reset at 115200 went unanswered; the one at 3000000 was answered and the speed set back.
  std::vector<std::pair<SimBytes, uint32_t>> recovery = commands_from(sim.packets(), kOpReset);
  ASSERT_GE(recovery.size(), 3u);
  const SimBytes reset = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(recovery[0], std::make_pair(reset, 3000000u));
  EXPECT_EQ(recovery[1], std::make_pair(SimBytes{0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00}, 3000000u));
  std::vector<std::pair<SimBytes, uint32_t>> after_recovery(recovery.begin() + 2, recovery.end());
  std::vector<std::pair<SimBytes, uint32_t>> after_first_reset = commands_from(first_packets, kOpReset);
  after_first_reset.erase(after_first_reset.begin());
  EXPECT_TRUE(after_recovery == after_first_reset) << after_recovery.size() << " commands after the recovery, "
                                                   << after_first_reset.size() << " after the first boot's reset";
  EXPECT_EQ(sim.controller_speed(), 3000000u);
  sim.stop();
}

// A boot that works sends the same bytes with a wait limit (which arms the recovery) as without one.
TEST_F(Restart, AWorkingBootSendsTheSameUnderAWaitLimit) {
  ASSERT_EQ(sim.start(), 0);
  std::vector<std::vector<SimBytes>> records;
  for (const char *limit : {"0", "3000"}) {
    SCOPED_TRACE(limit);
    std::string log = root.path() + "/boot.log";
    testsupport::RunOptions options{.env = env(log), .unset_env = {"BT_BAUDRATE"}};
    options.env["TARNWICK_WAIT_MS"] = limit;
    options.env.merge(sleeps.env());
    sim.clear_record();
    EXPECT_EQ(testsupport::run_tarnwick({"-F", "boot"}, options).status, 0);
    std::vector<SimBytes> sent;
    for (const SimPacket &p : sim.packets()) sent.push_back(p.bytes);
    records.push_back(sent);
  }
  EXPECT_FALSE(records[0].empty());
  EXPECT_TRUE(records[0] == records[1]);
}

// When no speed answers, the failure is the one without the recovery, and every speed was tried
// once: the board's (the sample board's transport-speed) and the fixed speed a catalogue row sets.
TEST_F(Restart, NoSpeedAnswersAndTheFailureStays) {
  sim.add_rule({.action = SimAction::Silent, .times = 0});
  ASSERT_EQ(sim.start(), 0);
  std::string log = root.path() + "/boot.log";
  testsupport::RunOptions options{.env = env(log), .unset_env = {"BT_BAUDRATE"}};
  options.env["TARNWICK_WAIT_MS"] = "300";
  options.env.merge(sleeps.env());
  testsupport::RunResult r = testsupport::run_tarnwick({"-F", "boot"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No answer to HCI Reset (0x0C03) within 300 ms at 115200 baud: check power, speed and "
                       "RTS/CTS.\nhci returned 1\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "No answer"), 1u) << r.err;
  EXPECT_EQ(testsupport::read_file(log).find("Controller answered"), std::string::npos);
  std::vector<uint32_t> speeds;
  for (const auto &[bytes, speed] : commands_from(sim.packets(), kOpReset)) {
    EXPECT_EQ(bytes, (SimBytes{0x01, 0x03, 0x0C, 0x00}));
    speeds.push_back(speed);
  }
  EXPECT_EQ(speeds, (std::vector<uint32_t>{115200, 3000000, 1500000}));
  sim.stop();
}

// A boot killed in the middle of its download leaves the controller in minidriver mode at the
// board's speed; the next boot resets it there, sets it back and downloads the whole image.
TEST_F(Restart, BootAfterAKilledDownloadComesUp) {
  sim.set_wire({});
  // Record 20 of the download gets no answer, so the program is surely inside bcm -W when killed.
  sim.add_rule({.opcode = kOpWriteRam, .action = SimAction::Answer, .times = 19});
  sim.add_rule({.opcode = kOpWriteRam, .action = SimAction::Silent, .times = 1});
  ASSERT_EQ(sim.start(), 0);
  std::string log = root.path() + "/killed.log";
  std::map<std::string, std::string> first_env = env(log);
  first_env.merge(sleeps.env());
  first_env["TARNWICK_WAIT_MS"] = "0";  // it waits for good: only the kill ends it
  const testsupport::ChildExec child(TARNWICK_BIN, {"-F", "boot"}, first_env, {"BT_BAUDRATE"});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    child.run();
  }
  auto write_rams = [&] {
    size_t n = 0;
    for (uint16_t op : sim.commands()) n += op == kOpWriteRam;
    return n;
  };
  for (int i = 0; i < 1000 && write_rams() < 20; i++) usleep(10000);
  EXPECT_EQ(write_rams(), 20u);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(sim.controller_speed(), 3000000u);
  sim.clear_record();

  Boot again = boot("again");
  EXPECT_EQ(again.result.status, 0) << again.result.err;
  EXPECT_EQ(count_of(again.log, kRecovered), 1u) << again.log;
  const FirmwareEntry *row = testsupport::sample_board_row();
  ASSERT_NE(row, nullptr);
  SimBytes image;
  for (const bcmtest::Bytes &p : bcmtest::expected_packets(bcmtest::Bytes(row->image_data, row->image_data + row->image_length)))
    image.insert(image.end(), p.begin(), p.end());
  SimState s = sim.snapshot();
  EXPECT_EQ(s.values["firmware"], image);
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(sim.commands().back(), 0xFC27);
  sim.stop();
}

namespace {

// A board file's controller left at the speed of its script's baud-rate command.
struct LeftBoard {
  const char *label;
  const char *model;       // the simulator's
  const char *key;         // the board file's key; its SHA-1 is the product hash
  const char *hash;
  const char *chip;
  const char *speed_line;  // the script's baud-rate command
  const char *logged;      // the recovery's line
  SimBytes set_back;       // the command that sets the controller back, or none
};

void PrintTo(const LeftBoard &b, std::ostream *os) { *os << b.label; }

const LeftBoard kLeftBoards[] = {
    {"Ulx", "ulx", "tarnwick,ulx-board", "0c757e5792679589063f50f9e6d61fa636884d7b", "ULXBGA", "ulx -b 921600",
     "default Tarnwick: Controller answered at 921600 baud, left there by an earlier run; set back to 115200\n",
     {0x01, 0x36, 0xFF, 0x04, 0x00, 0xC2, 0x01, 0x00}},
    {"no baud command of its own", "standard", "tarnwick,other-board", "84d94b569013050f3cdafc226466238915002984", "ALL",
     "bcm -b 921600", "default Tarnwick: Controller answered at 921600 baud, left there by an earlier run; going on at 921600\n",
     {}},
};

class RestartOfABoardFile : public ::testing::TestWithParam<LeftBoard> {};

}  // namespace

// The speed of a board file's own baud-rate command is tried, and the controller set back with its
// vendor's command; one with none known goes on at the speed found.
TEST_P(RestartOfABoardFile, FindsTheControllerAtTheScriptsSpeed) {
  const LeftBoard &b = GetParam();
  testsupport::TempDir root;
  root.write("etc/tarnwick/registry/00-device-info.json",
             std::string(R"({"device-info": {"product-hash": ")") + b.hash + R"(", "internal-build": false}})");
  root.write("etc/tarnwick/boards/board.json", std::string(R"({"board": ")") + b.key + R"(", "chip": ")" + b.chip +
                                                   R"(", "firmware": "x.hcd", "boot": ["device -D", "hci reset", "hci localName", "quit"]})");
  // The speed is another catalogue row's: a second board file's script sets it.
  root.write("etc/tarnwick/boards/speeds.json",
             std::string(R"({"board": "tarnwick,speeds", "chip": "BCM", "firmware": "y.hcd", "boot": [")") +
                 b.speed_line + R"(", "quit"]})");
  Sim sim(b.model);
  SimWireSettings wire;
  wire.speed = 921600;  // where an earlier run left it
  sim.set_wire(wire);
  ASSERT_EQ(sim.start(), 0);
  testsupport::InProcessRun r = testsupport::run_tarnwick_in_process(
      {"-F", "boot"}, {.env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}, {"TARNWICK_WAIT_MS", "1000"},
                               {"TARNWICK_STRICT", "1"}},
                       .unset_env = {"BT_BAUDRATE"}});
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(count_of(r.log, b.logged), 1u) << r.log;
  EXPECT_NE(r.result.out.find("Local Name: "), std::string::npos) << r.result.out;
  std::vector<std::pair<SimBytes, uint32_t>> sent = commands_from(sim.packets(), kOpReset);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(SimBytes{0x01, 0x03, 0x0C, 0x00}, 921600u));
  if (!b.set_back.empty()) EXPECT_EQ(sent[1], std::make_pair(b.set_back, 921600u));
  // Read Local Name at the speed the controller is at.
  EXPECT_EQ(sent.back().first, (SimBytes{0x01, 0x14, 0x0C, 0x00}));
  EXPECT_EQ(sent.back().second, b.set_back.empty() ? 921600u : 115200u);
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Vendors, RestartOfABoardFile, ::testing::ValuesIn(kLeftBoards),
                         [](const ::testing::TestParamInfo<LeftBoard> &info) {
                           std::string name = info.param.label;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });
