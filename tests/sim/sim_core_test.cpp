// SPDX-License-Identifier: Apache-2.0
// The simulator itself: its record, its dispatcher, its rules and its models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <poll.h>

#include "hci/hci.h"
#include "sim/sim.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/wait_limit.h"

using testsupport::SimUartTest;

namespace {

// A model on top of the standard one, as the vendor models are built.
uint8_t on_child_version(SimCall &call) {
  call.ret = {0x09, 0x34, 0x12, 0x09, 0x0F, 0x00, 0x07, 0x66};
  return 0;
}
uint8_t on_child_vendor(SimCall &call) {
  call.event(0xFF, SimBytes(call.params, call.params + call.length));
  return 0;
}
void child_init(SimState &s) { s.local_name = "child"; }
const SimOpcode kChildRows[] = {
    {0x1001, "Read Local Version Information", 0, SimReply::Complete, on_child_version},
    {0xFC00, "Vendor", 2, SimReply::None, on_child_vendor},
};
const SimModel kChildModel = {"test-child", "standard", kChildRows, std::size(kChildRows), child_init, nullptr};
SIM_REGISTER_MODEL(kChildModel);

SimBytes exchange(uint16_t opcode, const SimBytes &params) {
  uint8_t reply[kHciMaxParameters];
  size_t length = 0;
  if (hci_exchange(opcode, params.data(), params.size(), reply, &length, 0x0E) != 0) return {};
  return SimBytes(reply, reply + length);
}

// Sends a command and returns the Command Complete that comes back, or nothing
// when none comes within a bound (a guard against a hang, not a timing check).
SimBytes answer_to(uint16_t opcode) {
  const uint8_t command[] = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), 0x00};
  if (transport.ops.send_command(transport.handle, command, sizeof command) != 0) return {};
  pollfd ready = {transport.handle, POLLIN, 0};
  if (poll(&ready, 1, 5000) != 1) return {};
  uint8_t event[258];
  size_t length = 0;
  if (transport.ops.read_event(transport.handle, event, sizeof event, &length, wait_limit_deadline_ms()) != 0) return {};
  return SimBytes(event, event + 2 + length);
}

}  // namespace

// Every packet is recorded whole, in order, with noise runs kept together.
TEST_F(SimUartTest, RecordKeepsEveryPacket) {
  const SimBytes acl = sim_h4_acl(0x0042, {1, 2, 3});
  const SimBytes sco = sim_h4_sco(0x0043, {4});
  SimBytes stream = {0x7F, 0x80};
  stream.insert(stream.end(), acl.begin(), acl.end());
  stream.insert(stream.end(), sco.begin(), sco.end());
  const SimBytes reset = {0x01, 0x03, 0x0C, 0x00};
  stream.insert(stream.end(), reset.begin(), reset.end());
  // Noise puts the receiver out of step until the line is quiet: the packets follow a pause.
  ASSERT_EQ(transport.ops.write_bytewise(transport.handle, stream.data(), 2), 0);
  ASSERT_TRUE(testsupport::wait_in_step(sim, 2));
  ASSERT_EQ(transport.ops.write_bytewise(transport.handle, stream.data() + 2, stream.size() - 2), 0);
  ASSERT_TRUE(sim.wait_for_packets(4));
  std::vector<SimPacket> p = sim.packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].kind, SimPacketKind::Noise);
  EXPECT_EQ(p[0].bytes, (SimBytes{0x7F, 0x80}));
  EXPECT_EQ(p[1].bytes, acl);
  EXPECT_EQ(p[2].bytes, sco);
  EXPECT_EQ(p[3].opcode(), 0x0C03);
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0x0C03}));
  EXPECT_EQ(sim.received(), stream);
}

// A packet type the receiver does not know (bcm -l's 07 F0 01 07 00) is logged and dropped with the rest of
// its burst, however the bytes were written; the next command is read and answered as if it had not come.
TEST_F(SimUartTest, UnknownPacketTypeIsDroppedAndTheNextPacketReadRight) {
  const SimBytes unknown = {0x07, 0xF0, 0x01, 0x07, 0x00};
  struct Row {
    const char *label;
    std::function<void()> send;
  };
  const Row rows[] = {
      {"bytewise", [&] { ASSERT_EQ(transport.ops.write_bytewise(transport.handle, unknown.data(), unknown.size()), 0); }},
      {"in one write", [&] { ASSERT_EQ(transport.ops.write_raw(transport.handle, unknown.data(), unknown.size()), 0); }},
      {"bcm -l",
       [&] {
         // bcm -l's settle time is the quiet the receiver needs: here the wait lasts until it is in step.
         testsupport::SleepRecorder settle([&] { EXPECT_TRUE(testsupport::wait_in_step(sim, unknown.size())); });
         EXPECT_EQ(testsupport::run_line("bcm -l").status, 0);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    char *said = nullptr;
    size_t said_size = 0;
    FILE *log = open_memstream(&said, &said_size);
    ASSERT_NE(log, nullptr);
    sim.set_log(log);
    sim.clear_record();
    row.send();
    ASSERT_TRUE(testsupport::wait_in_step(sim, unknown.size()));
    EXPECT_EQ(answer_to(0x0C03), (SimBytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    std::vector<SimPacket> p = sim.packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].kind, SimPacketKind::Noise);
    EXPECT_EQ(p[0].bytes, unknown);
    EXPECT_EQ(p[1].bytes, (SimBytes{0x01, 0x03, 0x0C, 0x00}));
    sim.set_log(nullptr);
    fclose(log);
    EXPECT_EQ(std::string(said, said_size),
              "tarnwick-sim: unknown packet type 0x07: dropping what follows until the line is quiet\n"
              "tarnwick-sim: 5 bytes dropped; the line was quiet, reading packets again\n");
    free(said);
  }
}

// Unknown opcodes and short parameters get the HCI error statuses.
TEST_F(SimUartTest, DispatcherStatuses) {
  EXPECT_EQ(exchange(0xFC99, {}), (SimBytes{0x01, 0x99, 0xFC, 0x01}));
  EXPECT_EQ(exchange(0x0C1A, {}), (SimBytes{0x01, 0x1A, 0x0C, 0x12}));
  EXPECT_EQ(exchange(0x0C13, {'a', 0}), (SimBytes{0x01, 0x13, 0x0C, 0x12}));
}

// The standard commands change the state the reads report.
TEST_F(SimUartTest, StandardModelKeepsState) {
  SimBytes name(248, 0);
  name[0] = 'x';
  name[1] = 'y';
  EXPECT_EQ(exchange(0x0C13, name), (SimBytes{0x01, 0x13, 0x0C, 0x00}));
  exchange(0x0C1A, {0x03});
  exchange(0x0C05, {0x02, 0x00, 0x03});
  SimState s = sim.snapshot();
  EXPECT_EQ(s.local_name, "xy");
  EXPECT_EQ(s.scan_enable, 3);
  EXPECT_EQ(s.event_filter, (SimBytes{0x02, 0x00, 0x03}));
  exchange(0x0C03, {});
  s = sim.snapshot();
  EXPECT_EQ(s.resets, 1);
  EXPECT_EQ(s.scan_enable, 0);
  char text[249] = {};
  ASSERT_EQ(read_local_name(text, nullptr, false), 0);
  EXPECT_STREQ(text, "xy");
}

// The Linux kernel takes a controller over (btattach) and powers it only when
// every command it sends completes with the full return parameters of the
// command (the lengths the Bluetooth standard gives its return parameters).
TEST_F(SimUartTest, AnswersTheKernelStartUpInFullLength) {
  struct StartUp {
    uint16_t opcode;
    SimBytes params;
    size_t return_length;
  };
  const StartUp kStartUp[] = {
      {0x0C03, {}, 0},       {0x1003, {}, 8},    {0x1001, {}, 8},
      {0x1009, {}, 6},       {0x1002, {}, 64},   {0x1005, {}, 7},
      {0x0C23, {}, 3},       {0x0C14, {}, 248},  {0x0C25, {}, 2},
      {0x0C38, {}, 1},       {0x0C39, {}, 4},    {0x0C05, {0x00}, 0},
      {0x0C16, {0x00, 0x7D}, 0}, {0x0C01, SimBytes(8, 0xFF), 0},
      {0x0C1C, {0x00, 0x08, 0x12, 0x00}, 0}, {0x0C24, {0x00, 0x00, 0x00}, 0},
  };
  for (const StartUp &c : kStartUp) {
    SCOPED_TRACE(c.opcode);
    SimBytes reply = exchange(c.opcode, c.params);
    ASSERT_EQ(reply.size(), 4 + c.return_length);
    EXPECT_EQ(reply[3], 0x00) << "status";
  }
  // Read Current IAC LAP: one access code, the general one.
  EXPECT_EQ(exchange(0x0C39, {}), (SimBytes{0x01, 0x39, 0x0C, 0x00, 0x01, 0x33, 0x8B, 0x9E}));
}

// Rules apply in order, for as many commands as they say, then the model answers again.
TEST_F(SimUartTest, RulesCountDown) {
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Reply, .reply = {0x0C, 0xEE}, .times = 2});
  sim.add_rule({.opcode = kSimAnyOpcode, .action = SimAction::Status, .status = 0x42});
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x03, 0x0C, 0x0C, 0xEE}));
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x03, 0x0C, 0x0C, 0xEE}));
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x03, 0x0C, 0x42}));
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::WrongOpcode, .other_opcode = 0x1234, .times = 0});
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x34, 0x12, 0x00}));
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x34, 0x12, 0x00}));
  sim.clear_rules();
  EXPECT_EQ(exchange(0x0C03, {}), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
}

// A derived model overrides and adds rows, and inherits the rest.
TEST(SimModels, DerivedModelUsesItsBase) {
  Sim sim("test-child");
  ASSERT_TRUE(sim.model_found());
  ASSERT_EQ(sim.start(), 0);
  transport_reset();
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  uint16_t manufacturer = 0, subversion = 0;
  ASSERT_EQ(read_local_version(&manufacturer, nullptr, nullptr, nullptr, &subversion, false), 0);
  EXPECT_EQ(manufacturer, 15);
  EXPECT_EQ(subversion, 0x6607);
  char name[249] = {};
  ASSERT_EQ(read_local_name(name, nullptr, false), 0);
  EXPECT_STREQ(name, "child");
  uint8_t reply[kHciMaxParameters];
  size_t length = 0;
  const uint8_t params[] = {0xF0, 0x03};
  ASSERT_EQ(hci_vendor_exchange(params, 2, reply, &length), 0);
  EXPECT_EQ(SimBytes(reply, reply + length), (SimBytes{0xF0, 0x03}));
  transport.ops.close(transport.handle);
  transport_reset();
  EXPECT_FALSE(Sim("no-such-model").model_found());
  EXPECT_THAT(sim_model_names(), testing::IsSupersetOf({"standard", "test-child"}));
}

// The program's options: help, a bad model and a bad value are refused.
TEST(SimProgram, OptionErrors) {
#ifndef TARNWICK_SIM_BIN
  REQUIRE_INPUT(false, "tarnwick-sim was not built");
#else
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *err_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--model", "nonesuch"}, 2, "tarnwick-sim: unknown model nonesuch\n"},
      {{"--manufacturer", "0x10000"}, 2, "tarnwick-sim: bad value 0x10000\n"},
      {{"--address", "00:11:22"}, 2, "tarnwick-sim: bad value 00:11:22\n"},
      {{"--value", "key=abc"}, 2, "tarnwick-sim: bad value key=abc\n"},
      {{"--answer", "0x10000=00"}, 2, "tarnwick-sim: bad value 0x10000=00\n"},
      {{"stray"}, 2, "tarnwick-sim: unexpected argument stray\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = testsupport::run_program(TARNWICK_SIM_BIN, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, testing::StartsWith(c.err_start));
    if (c.status == 0) {
      EXPECT_THAT(r.out, testing::StartsWith("usage: tarnwick-sim"));
    }
  }
#endif
}

// Once the record is full, each command is still answered for itself: the
// record stops, the dispatcher does not.
TEST_F(SimUartTest, CommandsPastTheRecordLimitGetTheirOwnAnswers) {
  const SimBytes filler = sim_h4_acl(0x0001, SimBytes(65535, 0x5A));
  size_t sent = 0;
  while (sent <= kSimRecordLimit + filler.size()) {
    ASSERT_EQ(transport.ops.write_raw(transport.handle, filler.data(), filler.size()), 0);
    sent += filler.size();
  }
  struct Case {
    uint16_t opcode;
    uint8_t status;
  };
  const Case cases[] = {{0x0C03, 0x00}, {0x1001, 0x00}, {0x1009, 0x00}, {0xFC99, 0x01}, {0x0C03, 0x00}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opcode);
    SimBytes event = answer_to(c.opcode);
    ASSERT_GE(event.size(), 6u) << "no answer";
    EXPECT_EQ(event[0], 0x0E);
    EXPECT_EQ(event[3] | event[4] << 8, c.opcode);
    EXPECT_EQ(event[5], c.status);
  }
  EXPECT_EQ(sim.snapshot().resets, 2);
  // The record kept its first bytes and no more.
  EXPECT_EQ(sim.received().size(), kSimRecordLimit);
  EXPECT_EQ(sim.packets().front().bytes, filler);
}

// A long-lived tarnwick-sim keeps answering each record for itself, well past
// the size of its record: twenty downloads of a 64 KB patch in a row.
TEST(SimProgram, ServesTwentyDownloadsOfARealPatchInARow) {
#ifndef TARNWICK_SIM_BIN
  REQUIRE_INPUT(false, "tarnwick-sim was not built");
#else
  const std::string patch = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  REQUIRE_SHARED_FIXTURE(patch);
  constexpr int kDownloads = 20;
  testsupport::TempDir dir;
  const std::string link = dir.path() + "/bt";
  testsupport::PtySession simulator(TARNWICK_SIM_BIN, {"--model", "broadcom", "--link", link});
  ASSERT_TRUE(simulator.wait_for("/dev/pts/"));
  ASSERT_TRUE(simulator.wait_for("\n"));
  std::string lines = "device -d " + link;
  for (int i = 0; i < kDownloads; i++) lines += "\nbcm -w " + patch;
  lines += "\nhci reset";
  // The host side runs in this process, so the minidriver's settle times are recorded, not slept.
  testsupport::InProcessRun run =
      testsupport::run_tarnwick_in_process({"-c", lines}, {.env = {{"TARNWICK_ROOT", dir.path()}}});
  const std::string said = run.result.err + run.log;
  EXPECT_EQ(run.result.status, 0);
  // Nothing failed: no command status, no stale answer, and every download reached its last segment.
  EXPECT_EQ(said.find(" returned "), std::string::npos) << said;
  EXPECT_EQ(said.find("EVNT: Invalid opcode"), std::string::npos) << said;
  size_t last_segments = 0;
  for (size_t at = run.log.find("Loading segment 300\n"); at != std::string::npos;
       at = run.log.find("Loading segment 300\n", at + 1))
    last_segments++;
  EXPECT_EQ(last_segments, static_cast<size_t>(kDownloads)) << run.log;
#endif
}
