// SPDX-License-Identifier: Apache-2.0
// The wait limit (TARNWICK_WAIT_MS): a silent controller ends each kind of
// wait with one line naming what was awaited and the status of a lost line;
// with no limit the same waits still block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "bcm/hcd_fixtures.h"
#include "sim/sim.h"
#include "service/bus_fixture.h"
#include "support/driver_server.h"
#include "support/process.h"
#include "support/scoped_wait_limit.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/uart_line.h"
#include "transport/wait_limit.h"
#include "support/sample_board.h"

using testsupport::LineRun;
using testsupport::run_line;
using testsupport::ScopedWaitLimit;
using testing::HasSubstr;

namespace {

// The limit of the limited cases, and how long an unlimited case is watched
// after its wait began: well past that limit.
constexpr int kLimitMs = 300;
constexpr auto kWatch = std::chrono::milliseconds(2 * kLimitMs);
const std::string kLimit = std::to_string(kLimitMs);
// A shorter limit for the waits made in this process, where no program has to
// start, and for controllers that answer nothing at all, where no answer has
// to fit in the limit.
constexpr int kShortLimitMs = 150;
constexpr auto kShortWatch = std::chrono::milliseconds(2 * kShortLimitMs);
const std::string kShortLimit = std::to_string(kShortLimitMs);

std::string uart_line_for(const std::string &what, const std::string &limit = kLimit) {
  return "No " + what + " within " + limit + " ms at 115200 baud: check power, speed and RTS/CTS.\n";
}

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// How much longer than its limit a wait may take: the wait's own overshoot,
// and for the binary its exit, on a loaded two-core sanitizer run. Far below
// what a wait held to a multiple of the limit would take.
constexpr Milliseconds kSlack{1000};
constexpr Milliseconds kBinarySlack{2000};

Milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
}

// A run of the binary, and how long it went on after the controller got its
// first packet: the limited wait began there.
struct TimedRun {
  testsupport::RunResult result;
  Milliseconds after_first_packet{0};
};

TimedRun run_timed(Sim &sim, const std::vector<std::string> &args, const testsupport::RunOptions &options) {
  Clock::time_point first{};
  std::thread watch([&] {
    if (sim.wait_for_packets(1, 30000)) first = Clock::now();
  });
  TimedRun run{testsupport::run_tarnwick(args, options)};
  Clock::time_point end = Clock::now();
  watch.join();
  EXPECT_NE(first, Clock::time_point{}) << "the controller got nothing";
  run.after_first_packet = std::chrono::duration_cast<Milliseconds>(end - first);
  return run;
}

// Runs work on a thread and says whether it has ended.
class Waiter {
 public:
  explicit Waiter(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          done_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  void join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---- Through the binary, on a simulator's terminal ----------------------

struct BinaryCase {
  const char *label;
  const char *line;  // the command whose wait the controller leaves unanswered
  SimRule rule;
  const char *message;  // the one line, after "No "
  const char *status_line;
};

const BinaryCase kBinaryCases[] = {
    {"Command Complete", "hci reset", {.opcode = 0x0C03, .action = SimAction::Silent},
     "answer to HCI Reset (0x0C03)", "hci returned 1\n"},
    // The type byte and header of an event, then nothing: the read of one event.
    {"cut event", "hci reset",
     {.opcode = 0x0C03, .before = {0x04, 0x0E, 0x04, 0x01}, .action = SimAction::Silent},
     "answer to HCI Reset (0x0C03)", "hci returned 1\n"},
    {"identification read", "hci info", {.opcode = 0x1001, .action = SimAction::Silent},
     "answer to Read Local Version (0x1001)", "hci returned 1\n"},
    {"unnamed command", "hci cmd 0xfd55", {.opcode = 0xFD55, .action = SimAction::Silent},
     "answer to command 0xFD55", "hci returned 1\n"},
    {"vendor Command Complete", "bcm -s 1,0,0,0,0,0,0,0,0,0", {.opcode = 0xFC27, .action = SimAction::Silent},
     "answer to Write Sleep Mode (0xFC27)", nullptr},
    {"vendor event", "bcm -e", {.opcode = 0xFC00, .action = SimAction::Silent}, "answer to command 0xFC00",
     nullptr},
};

// One case's own controller and root, so that all the cases can wait side by
// side: the table then takes one limit (or one watch), not one per row.
struct CaseRig {
  explicit CaseRig(const BinaryCase &c) : c(c) {}
  // The command under test, then Read Local Name, which the controller answers.
  std::string commands() const { return "device -d " + sim.path() + "\n" + c.line + "\nhci localName"; }
  const BinaryCase &c;
  Sim sim{"broadcom"};
  testsupport::TempDir root;
};

void start_rigs(std::vector<std::unique_ptr<CaseRig>> &rigs) {
  for (const BinaryCase &c : kBinaryCases) {
    rigs.push_back(std::make_unique<CaseRig>(c));
    ASSERT_EQ(rigs.back()->sim.start(), 0);
    rigs.back()->sim.add_rule(c.rule);
  }
}

// With a limit each wait ends with its one line, and the next command runs.
TEST(WaitLimitBinary, LimitEndsTheWaitWithOneLine) {
  std::vector<std::unique_ptr<CaseRig>> rigs;
  ASSERT_NO_FATAL_FAILURE(start_rigs(rigs));
  std::vector<TimedRun> results(rigs.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < rigs.size(); i++)
    runs.emplace_back([&, i] {
      results[i] = run_timed(rigs[i]->sim, {"-c", rigs[i]->commands()},
                             {.env = {{"TARNWICK_WAIT_MS", kLimit}, {"TARNWICK_ROOT", rigs[i]->root.path()}}});
    });
  for (std::thread &run : runs) run.join();

  for (size_t i = 0; i < rigs.size(); i++) {
    const BinaryCase &c = rigs[i]->c;
    const testsupport::RunResult &r = results[i].result;
    SCOPED_TRACE(c.label);
    EXPECT_EQ(r.status, 0);
    // The wait took its limit, not more: the run ended soon after it.
    EXPECT_LT(results[i].after_first_packet, Milliseconds(kLimitMs) + kBinarySlack);
    std::string expected = uart_line_for(c.message);
    if (c.status_line) {
      EXPECT_EQ(r.err, expected + c.status_line);
    } else {
      EXPECT_THAT(r.err, testing::StartsWith(expected));
    }
    // Exactly one line names the wait, and no read error is printed beside it.
    EXPECT_EQ(r.err.find("No ", 1), std::string::npos) << r.err;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("read()")));
    EXPECT_THAT(r.out, HasSubstr("Local Name: BCM4350C5\n"));
    std::vector<uint16_t> sent = rigs[i]->sim.commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0x0C14);
  }
}

// Without a limit the same waits still block: the controller sees no further
// command long after the limited case's limit, until the program is killed.
TEST(WaitLimitBinary, NoLimitStillBlocks) {
  std::vector<std::unique_ptr<CaseRig>> rigs;
  ASSERT_NO_FATAL_FAILURE(start_rigs(rigs));
  std::vector<std::unique_ptr<testsupport::PtySession>> sessions;
  for (const std::unique_ptr<CaseRig> &rig : rigs)
    sessions.push_back(std::make_unique<testsupport::PtySession>(
        TARNWICK_BIN, std::vector<std::string>{"-c", rig->commands()},
        std::map<std::string, std::string>{{"TARNWICK_ROOT", rig->root.path()}}));
  for (const std::unique_ptr<CaseRig> &rig : rigs) ASSERT_TRUE(rig->sim.wait_for_packets(1)) << rig->c.label;
  std::this_thread::sleep_for(kWatch);
  for (size_t i = 0; i < rigs.size(); i++) {
    SCOPED_TRACE(rigs[i]->c.label);
    EXPECT_EQ(sessions[i]->wait_exit(0), -1);  // still running
    EXPECT_THAT(rigs[i]->sim.commands(), testing::Not(testing::Contains(0x0C14)));
  }
}

// A terminal that answers nothing at all: the whole streams, as the wait-limit example of
// docs/troubleshooting.md shows them.
TEST(WaitLimitBinaryExample, SilentPtyEndsWithTheMessage) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  sim.add_rule({.action = SimAction::Silent, .times = 0});
  testsupport::TempDir root;
  TimedRun run = run_timed(sim, {"-c", "device -d " + sim.path() + "\nhci reset"},
                           {.env = {{"TARNWICK_WAIT_MS", kShortLimit}, {"TARNWICK_ROOT", root.path()}}});
  const testsupport::RunResult &r = run.result;
  EXPECT_LT(run.after_first_packet, Milliseconds(kShortLimitMs) + kBinarySlack);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Opening " + sim.path() + " @ 115200 baud.\n");
  EXPECT_EQ(r.err, uart_line_for("answer to HCI Reset (0x0C03)", kShortLimit) + "hci returned 1\n");
}

// ---- In-process, on the simulator's terminal ----------------------------

class WaitLimitUart : public testsupport::SimUartTest {
 protected:
  WaitLimitUart() : SimUartTest("broadcom") {}
};

// Events that never match cannot hold a wait open: the limit is the wait's, not one read's.
TEST_F(WaitLimitUart, ChattyControllerCannotHoldAWaitOpen) {
  ScopedWaitLimit limit(kShortLimit);
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Silent});
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      sim.send(sim_h4_event(0xFF, {0x01, 0x02}));
      std::this_thread::sleep_for(std::chrono::milliseconds(kShortLimitMs / 10));
    }
  });
  Clock::time_point start = Clock::now();
  LineRun r = run_line("hci reset");
  Milliseconds took = since(start);
  stop = true;
  chatter.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, uart_line_for("answer to HCI Reset (0x0C03)", kShortLimit) + "hci returned 1\n");
  EXPECT_LT(took, Milliseconds(kShortLimitMs) + kSlack);
}

// Nor can chatter that stops just before the limit: the read after it waits
// only for what is left of the wait, not for a whole limit of its own. (The
// limit is long here, so that a second limit stands out from the slack.)
TEST_F(WaitLimitUart, ChatterUntilJustBeforeTheLimitDoesNotStretchIt) {
  constexpr Milliseconds kLong{2000};
  constexpr Milliseconds kQuietBefore{100};
  ScopedWaitLimit limit(std::to_string(kLong.count()));
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Silent});
  Clock::time_point start = Clock::now();
  std::thread chatter([&] {
    while (since(start) < kLong - kQuietBefore) {
      sim.send(sim_h4_event(0xFF, {0x01, 0x02}));
      std::this_thread::sleep_for(Milliseconds(20));
    }
  });
  LineRun r = run_line("hci reset");
  Milliseconds took = since(start);
  chatter.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, uart_line_for("answer to HCI Reset (0x0C03)", std::to_string(kLong.count())) + "hci returned 1\n");
  EXPECT_GE(took, kLong - kQuietBefore);
  EXPECT_LT(took, kLong + kSlack);
}

// The launch announcement's first digit is held to the limit; it ends like a line that closed.
TEST_F(WaitLimitUart, LaunchAnnouncement) {
  testsupport::SleepRecorder sleeps;  // the minidriver's settle times are recorded, not slept
  testsupport::TempDir dir;
  std::string empty = bcmtest::write_bytes(dir.path() + "/empty.hcd", {});
  {
    ScopedWaitLimit limit(kShortLimit);
    int status = 0;
    log_capture_begin();
    Clock::time_point start = Clock::now();
    std::string err = testsupport::capture_stderr([&] { status = bcmtest::download_file(empty, "BCM4329B1"); });
    EXPECT_LT(since(start), Milliseconds(kShortLimitMs) + kSlack);
    std::string log = log_capture_end();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err, uart_line_for("launch announcement", kShortLimit));
    EXPECT_EQ(log, "error Tarnwick: Didn't receive enough data\n");
  }

  // Unlimited, the same download waits until the line closes, and then fails the same way.
  sim.clear_record();
  int status = 0;
  int err = 0;
  Waiter waiter([&] {
    status = bcmtest::download_file(empty, "BCM4329B1");
    err = errno;
  });
  EXPECT_TRUE(sim.wait_for_packets(1));
  std::this_thread::sleep_for(kShortWatch);
  EXPECT_FALSE(waiter.done());
  EXPECT_EQ(sim.commands(), std::vector<uint16_t>{0xFC2E});
  sim.close_line();
  waiter.join();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, EIO);
}

// A queue that never empties, as on a line whose peer holds CTS off; counts its calls.
std::atomic<int> queue_looks{0};
int queue_held(int, int *pending) {
  queue_looks++;
  *pending = 1;
  return 0;
}

// Under flow control the drain is held to the limit; without one it is the kernel's own drain.
TEST_F(WaitLimitUart, DrainUnderFlowControl) {
  const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
  uart_line_set_queue_probe(queue_held);
  queue_looks = 0;
  {
    ScopedWaitLimit limit(kShortLimit);
    int result = 0;
    int err = 0;
    Clock::time_point start = Clock::now();
    std::string text = testsupport::capture_stderr([&] {
      result = transport.ops.write_raw(transport.handle, reset, sizeof reset);
      err = errno;
    });
    EXPECT_LT(since(start), Milliseconds(kShortLimitMs) + kSlack);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(text, uart_line_for("clear to send (CTS) for the output", kShortLimit));
    EXPECT_GT(queue_looks.load(), 1);  // looked again after a pause, not once
  }
  queue_looks = 0;
  std::string text;
  int result = -1;
  text = testsupport::capture_stderr([&] { result = transport.ops.write_raw(transport.handle, reset, sizeof reset); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(queue_looks.load(), 0);
  uart_line_set_queue_probe(nullptr);
}

// The Broadcom commands' packets are written once, with no drain: under a
// held queue the minidriver still goes out and is answered, and the first
// record, a chunked write, is what the limit stops.
TEST_F(WaitLimitUart, MinidriverIsWrittenWithoutTheDrain) {
  testsupport::SleepRecorder sleeps;  // the minidriver's settle time is recorded, not slept
  testsupport::TempDir dir;
  std::string one = bcmtest::write_bytes(dir.path() + "/one.hcd", bcmtest::record(0xFC4C, {0x01, 0x02}, true));
  uart_line_set_queue_probe(queue_held);
  ScopedWaitLimit limit(kShortLimit);
  int status = 0;
  log_capture_begin();
  std::string err = testsupport::capture_stderr([&] { status = bcmtest::download_file(one, "BCM4345C0"); });
  std::string log = log_capture_end();
  uart_line_set_queue_probe(nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, uart_line_for("clear to send (CTS) for the output", kShortLimit));
  EXPECT_EQ(log, "error Tarnwick: FAILED\n");
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0xFC2E, 0xFC4C}));
}

// ---- The driver transport ------------------------------------------------

// A driver that takes reads and answers none until released.
class WaitLimitDriver : public testing::Test {
 protected:
  void SetUp() override {
    kolvabt_hci_reset_state();
    transport_reset();
    root.dir().make_dir("run");
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/hci.sock");
    server->answer(kKolvaBTHciOpen, {});
    server->answer(kKolvaBTHciClose, {});
    server->answer(kKolvaBTHciWrite, testsupport::hci_write_reply(0, 1));
    server->handle(kKolvaBTHciRead, [this](const testsupport::DriverRequest &) {
      std::unique_lock<std::mutex> guard(lock);
      released.wait_for(guard, std::chrono::seconds(20), [this] { return free; });
      testsupport::DriverReply gone;
      gone.hang_up = true;
      return gone;
    });
    root.write_registry("hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci.sock"}]})");
    ASSERT_EQ(kolvabt_device_open(), 0);
  }
  void TearDown() override {
    release();
    kolvabt_hci_reset_state();
    transport_reset();
    server.reset();
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    free = true;
    released.notify_all();
  }
  size_t reads() const {
    size_t n = 0;
    for (uint32_t s : server->selectors()) n += s == kKolvaBTHciRead;
    return n;
  }

  testsupport::ScopedRoot root;
  std::unique_ptr<testsupport::DriverServer> server;
  std::mutex lock;
  std::condition_variable released;
  bool free = false;
};

// The driver's read is held to the limit; the connection is then given up like a lost one.
TEST_F(WaitLimitDriver, ReadEndsAtTheLimit) {
  ScopedWaitLimit limit(kShortLimit);
  log_capture_begin();
  Clock::time_point start = Clock::now();
  LineRun r = run_line("hci reset");
  EXPECT_LT(since(start), Milliseconds(kShortLimitMs) + kSlack);
  std::string log = log_capture_end();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No answer to HCI Reset (0x0C03) within " + kShortLimit +
                       " ms from the driver: check that the KolvaBTHci driver is running.\n"
                       "hci returned 1\n");
  // The driver's read is bounded by what is left of the wait: the limit, or
  // a little less on a slow machine.
  const std::string said = "Driver unix:/run/hci.sock: no reply within ";
  size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  char *end = nullptr;
  unsigned long bound_ms = strtoul(log.c_str() + at + said.size(), &end, 10);
  EXPECT_GT(bound_ms, 0u) << log;
  EXPECT_LE(bound_ms, static_cast<unsigned long>(kShortLimitMs)) << log;
  EXPECT_EQ(std::string(end, 4), " ms\n") << log;
  // A late answer would be taken for the next read's, so no further read goes
  // out: the next command cannot even be sent, and says so without waiting.
  LineRun next = run_line("hci reset");
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(next.err, "Could not send HCI Reset (0x0C03): Input/output error.\nhci returned 1\n");
  EXPECT_EQ(reads(), 1u);
}

// Without a limit the read waits for the driver, then ends as the driver goes.
TEST_F(WaitLimitDriver, NoLimitStillBlocks) {
  LineRun r{};
  Waiter waiter([&] { r = run_line("hci reset"); });
  EXPECT_TRUE(server->wait_for_calls(3));  // the open, the write, then the read
  std::this_thread::sleep_for(kShortWatch);
  // (the waiting command captures standard output, so these report after it ends)
  bool done = waiter.done();
  size_t calls = server->calls().size();
  release();
  waiter.join();
  EXPECT_FALSE(done);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Lost the controller while waiting for event 0x0E.\n"));
}

// ---- Driver connections through the binary ------------------------------

// Which reply of a unix: driver connection never comes.
enum class Unanswered { MgmtOpen, MgmtPowerOn, HciOpen, HciOpenMethod, HciWrite };

struct DriverReplyCase {
  const char *label;
  Unanswered silent;
  const char *commands;
  int waits;             // how many such waits the commands make
  const char *category;  // the log category of the code that uses the driver
  const char *socket;
};

// The log line of a reply that did not come.
std::string no_reply_line(const char *category, const std::string &socket) {
  return std::string("error ") + category + ": Driver unix:" + socket + ": no reply within " + kLimit + " ms\n";
}

const DriverReplyCase kDriverReplyCases[] = {
    {"management driver's open", Unanswered::MgmtOpen, "device -D\npower on", 2, "kolvabt_mgmt", "/run/mgmt.sock"},
    {"management driver's power method", Unanswered::MgmtPowerOn, "power on", 1, "kolvabt_mgmt", "/run/mgmt.sock"},
    {"KolvaBTHci connection's open", Unanswered::HciOpen, "device -D", 1, "Tarnwick", "/run/hci.sock"},
    {"KolvaBTHci's open method", Unanswered::HciOpenMethod, "device -D", 1, "Tarnwick", "/run/hci.sock"},
    {"KolvaBTHci's write", Unanswered::HciWrite, "device -D\nhci reset", 1, "Tarnwick", "/run/hci.sock"},
};

// A root with a management driver and a KolvaBTHci driver, one reply of which never comes.
struct DriverRig {
  explicit DriverRig(const DriverReplyCase &c) : c(c) {
    root.make_dir("run");
    mgmt = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    hci = std::make_unique<testsupport::DriverServer>(root.path() + "/run/hci.sock");
    testsupport::DriverReply none;
    testsupport::DriverReply silent;
    silent.silent = true;
    mgmt->answer(0, c.silent == Unanswered::MgmtPowerOn ? silent : none);
    mgmt->answer(1, none);
    hci->answer(kKolvaBTHciOpen, c.silent == Unanswered::HciOpenMethod ? silent : none);
    hci->answer(kKolvaBTHciClose, none);
    hci->answer(kKolvaBTHciWrite, c.silent == Unanswered::HciWrite ? silent : testsupport::hci_write_reply(0, 1));
    if (c.silent == Unanswered::MgmtOpen) mgmt->leave_opens_unanswered();
    if (c.silent == Unanswered::HciOpen) hci->leave_opens_unanswered();
    root.write("etc/tarnwick/registry/10-mgmt.json",
               R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
    root.write("etc/tarnwick/registry/20-hci.json",
               R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci.sock"}]})");
  }
  const DriverReplyCase &c;
  testsupport::TempDir root;
  std::unique_ptr<testsupport::DriverServer> mgmt, hci;
};

// A driver that takes a call and never answers holds no command past the
// limit: each reply of a unix: connection, the open's included, is held to it.
TEST(WaitLimitDriverReply, EveryReplyIsHeldToTheLimit) {
  std::vector<std::unique_ptr<DriverRig>> rigs;
  for (const DriverReplyCase &c : kDriverReplyCases) rigs.push_back(std::make_unique<DriverRig>(c));
  std::vector<testsupport::RunResult> results(rigs.size());
  std::vector<Milliseconds> took(rigs.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < rigs.size(); i++)
    runs.emplace_back([&, i] {
      Clock::time_point start = Clock::now();
      results[i] = testsupport::run_tarnwick(
          {"-c", rigs[i]->c.commands},
          {.env = {{"TARNWICK_WAIT_MS", kLimit}, {"TARNWICK_ROOT", rigs[i]->root.path()}, {"TARNWICK_LOG", "stderr"}},
           .unset_env = {"BT_UART"},
           .timeout_ms = 10000});
      took[i] = since(start);
    });
  for (std::thread &run : runs) run.join();
  for (size_t i = 0; i < rigs.size(); i++) {
    const DriverReplyCase &c = rigs[i]->c;
    SCOPED_TRACE(c.label);
    EXPECT_EQ(results[i].status, 0);  // ended by itself, not killed
    EXPECT_THAT(results[i].err, HasSubstr(no_reply_line(c.category, c.socket)));
    EXPECT_LT(took[i], c.waits * Milliseconds(kLimitMs) + kBinarySlack);
  }
}

// While tarnwick-hcid serves one program, a second one's open is not
// answered: under the limit the second gives up, and the first goes on.
TEST(WaitLimitDriverReply, HcidHeldByAnotherProgram) {
  testsupport::TempDir root;
  std::unique_ptr<testsupport::DriverServer> mgmt = testsupport::answering_mgmt_driver(root);
  Sim sim("standard");
  ASSERT_EQ(sim.start(), 0);
  servicetest::Background hcid(TARNWICK_HCID_BIN, {"--line", sim.path()}, {{"TARNWICK_ROOT", root.path()}},
                               root.path() + "/hcid.out", root.path() + "/hcid.err");
  testsupport::wait_for_hcid_registration(root);
  ASSERT_TRUE(hcid.running()) << testsupport::read_file(root.path() + "/hcid.err");

  const std::map<std::string, std::string> env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", "stderr"}};
  testsupport::PtySession first(TARNWICK_BIN, {}, env);
  ASSERT_TRUE(first.wait_for("tarnwick-> ")) << first.output();
  first.type("device -D\n");
  ASSERT_TRUE(first.wait_for("Service KolvaBTHci opened!")) << first.output();

  // The second program has a management driver of its own (the stand-in serves one program at a time).
  testsupport::TempDir other;
  std::unique_ptr<testsupport::DriverServer> other_mgmt = testsupport::answering_mgmt_driver(other);
  std::filesystem::create_symlink(root.path() + "/run/tarnwick/kolvabt-hci.sock", other.path() + "/run/hcid.sock");
  other.write("etc/tarnwick/registry/20-hci.json",
              R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hcid.sock"}]})");
  Clock::time_point start = Clock::now();
  testsupport::RunResult second = testsupport::run_tarnwick(
      {"-c", "device -D"},
      {.env = {{"TARNWICK_ROOT", other.path()}, {"TARNWICK_LOG", "stderr"}, {"TARNWICK_WAIT_MS", kLimit}},
       .unset_env = {"BT_UART"},
       .timeout_ms = 10000});
  EXPECT_LT(since(start), Milliseconds(kLimitMs) + kBinarySlack);
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.err, HasSubstr(no_reply_line("Tarnwick", "/run/hcid.sock")));

  size_t mark = first.output().size();
  first.type("hci reset\n");
  EXPECT_TRUE(first.wait_for_after("Issued HCI Reset", mark)) << first.output();
  first.type("quit\n");
  EXPECT_EQ(first.wait_exit(), 0);
}

// ---- The setting ---------------------------------------------------------

// The environment's value, or a clear refusal that keeps the build's default (none here).
TEST(WaitLimitSetting, EnvironmentValues) {
  struct Case {
    const char *value;
    uint64_t limit;
    bool refused;
  };
  const Case cases[] = {
      {"", 0, false},          {"0", 0, false},      {"2000", 2000, false},       {"2147483647", 2147483647, false},
      {"2147483648", 0, true}, {"abc", 0, true},     {"-5", 0, true},             {"20s", 0, true},
      {" 200", 0, true},       {"99999999999999999999999", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TARNWICK_WAIT_MS", c.value, 1);
    std::string err = testsupport::capture_stderr(wait_limit_load);
    EXPECT_EQ(wait_limit_ms(), c.limit);
    if (c.refused) {
      EXPECT_EQ(err, std::string("TARNWICK_WAIT_MS=") + c.value +
                         " is not a number of milliseconds (0 to 2147483647); ignored.\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  unsetenv("TARNWICK_WAIT_MS");
  wait_limit_load();
  EXPECT_EQ(wait_limit_ms(), 0u);
}

// The environment wins over the build's default, 0 included; unset or refused, the default holds.
TEST(WaitLimitSetting, EnvironmentOverBuildDefault) {
  struct Case {
    const char *environment;
    const char *build_default;
    uint64_t limit;
    bool refused;
  };
  const Case cases[] = {
      {nullptr, "", 0, false},   {nullptr, "5000", 5000, false}, {"", "5000", 5000, false},
      {"0", "5000", 0, false},   {"250", "5000", 250, false},    {"250", "", 250, false},
      {"x", "5000", 5000, true}, {"x", "", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " over \"" + c.build_default + "\"");
    uint64_t limit = 1;
    std::string err = testsupport::capture_stderr([&] { limit = wait_limit_choose(c.environment, c.build_default); });
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(err.empty(), !c.refused) << err;
  }
}

}  // namespace

namespace {

// A bring-up against a controller that never answers ends instead of hanging.
TEST(WaitLimitBoot, SilentControllerEndsTheBoot) {
  REQUIRE_SAMPLE_BOARD();
  std::string board = testsupport::sample_board_dir();
  testsupport::TempDir root;
  std::filesystem::copy(board, root.path(), std::filesystem::copy_options::recursive);
  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  sim.add_rule({.action = SimAction::Silent, .times = 0});
  testsupport::RunOptions options{
      .env = {{"TARNWICK_ROOT", root.path()}, {"BT_UART", sim.path()}, {"TARNWICK_WAIT_MS", kShortLimit}},
      .unset_env = {"BT_BAUDRATE"}};
  testsupport::SkippedSleeps sleeps;  // the msleep lines before the reset only pace the controller
  options.env.merge(sleeps.env());
  TimedRun run = run_timed(sim, {"-F", "boot"}, options);
  const testsupport::RunResult &r = run.result;
  EXPECT_LT(run.after_first_packet, Milliseconds(kShortLimitMs) + kBinarySlack);
  EXPECT_EQ(r.status, 0);  // ended by itself, not killed
  EXPECT_THAT(r.err, HasSubstr(uart_line_for("answer to HCI Reset (0x0C03)", kShortLimit) + "hci returned 1\n"));
  // The reset, then once more at each speed an earlier run can have left the
  // controller at (the board's 3000000, a catalogue row's 1500000); nothing after it.
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x0C03, 0x0C03, 0x0C03}));
}

}  // namespace
