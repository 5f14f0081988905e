// SPDX-License-Identifier: Apache-2.0
// The simulator's wire model, and the program's speed changes, downloads and
// autobaud on a line that keeps the pace of its speeds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bcm/hcd_fixtures.h"
#include "sim/sim.h"
#include "sim/sim_wire.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/process.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace {

std::vector<SimWireLanded> take_all_to_controller(SimWire &wire, uint32_t host_speed) {
  std::vector<SimWireLanded> out;
  SimWireLanded b;
  while (wire.take_to_controller(UINT64_MAX, host_speed, true, &b)) out.push_back(b);
  return out;
}

}  // namespace

// A byte takes 10 bit times at its sender's speed, and one waits for the one before it.
TEST(SimWireModel, PacesEachDirectionAtItsSendersSpeed) {
  SimWire wire;
  wire.reset({});
  const uint8_t bytes[] = {0x01, 0x03, 0x0C};
  wire.host_sent(bytes, 3, 1000, 115200);
  wire.controller_sent(bytes, 2, 0);
  EXPECT_EQ(wire.to_controller[0].due_ns, 1000u + 86806);
  EXPECT_EQ(wire.to_controller[2].due_ns, 1000u + 3 * 86806);
  EXPECT_EQ(wire.to_host[1].due_ns, 2u * 86806);
  // Woken when the run of the host's three bytes has landed, before the controller's two.
  EXPECT_EQ(wire.next_due_ns(), 2u * 86806);

  // Nothing lands before its stop bit ends.
  SimWireLanded b;
  EXPECT_FALSE(wire.take_to_controller(1000 + 86805, 115200, true, &b));
  ASSERT_TRUE(wire.take_to_controller(1000 + 86806, 115200, true, &b));
  EXPECT_EQ(b.value, 0x01);
  EXPECT_FALSE(b.corrupted);

  // At 3000000 a byte takes 3334 ns (rounded up), queued behind the host's earlier bytes.
  wire.host_sent(bytes, 1, 0, 3000000);
  EXPECT_EQ(wire.to_controller.back().due_ns, 1000u + 3 * 86806 + 3334);
  EXPECT_EQ(wire.totals.to_controller_ns, 3u * 86806 + 3334);
  EXPECT_EQ(wire.totals.to_host_ns, 2u * 86806);
}

// Bytes sent at one speed and read at another are each corrupted, the same way for one seed.
TEST(SimWireModel, MismatchCorruptsEveryByteTheSameWayPerSeed) {
  std::vector<uint8_t> sent(64);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7);
  auto run = [&](uint32_t seed) {
    SimWire wire;
    wire.reset({.speed = 115200, .seed = seed});
    wire.host_sent(sent.data(), sent.size(), 0, 3000000);
    return take_all_to_controller(wire, 3000000);
  };
  std::vector<SimWireLanded> a = run(7), again = run(7), other = run(8);
  ASSERT_EQ(a.size(), sent.size());
  size_t framing = 0, differ = 0;
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_TRUE(a[i].corrupted);
    if (a[i].framing_error) {
      framing++;
      EXPECT_EQ(a[i].value, 0);
    } else {
      EXPECT_NE(a[i].value, sent[i]);
    }
    EXPECT_EQ(a[i].value, again[i].value);
    EXPECT_EQ(a[i].framing_error, again[i].framing_error);
    if (a[i].value != other[i].value || a[i].framing_error != other[i].framing_error) differ++;
  }
  EXPECT_GT(framing, 0u);
  EXPECT_LT(framing, a.size());
  EXPECT_GT(differ, 0u);
}

// The controller's switch comes after its queued answer; a host change mid-byte spoils the byte.
TEST(SimWireModel, SpeedChangesTakeEffectAfterTheBytesInFlight) {
  SimWire wire;
  wire.reset({});
  const uint8_t answer[] = {0x04, 0x0E, 0x04, 0x01, 0x18, 0xFC, 0x00};
  wire.controller_sent(answer, sizeof answer, 0);
  wire.switch_controller_after_output(3000000);
  EXPECT_EQ(wire.to_host.back().speed, 115200u);
  EXPECT_EQ(wire.controller_speed_at(7 * 86806 - 1), 115200u);
  EXPECT_EQ(wire.controller_speed_at(7 * 86806), 3000000u);

  // Sent at 3000000, but the host was at 115200 again by the time it landed.
  const uint8_t command[] = {0x01, 0x03, 0x0C, 0x00};
  wire.host_sent(command, sizeof command, 7 * 86806, 3000000);
  SimWireLanded b;
  ASSERT_TRUE(wire.take_to_controller(UINT64_MAX, 3000000, true, &b));
  EXPECT_FALSE(b.corrupted);
  ASSERT_TRUE(wire.take_to_controller(UINT64_MAX, 115200, true, &b));
  EXPECT_TRUE(b.corrupted);
  EXPECT_EQ(wire.totals.corrupted_to_controller, 1u);
  // Any speed is taken while the controller looks for the host's.
  ASSERT_TRUE(wire.take_to_controller(UINT64_MAX, 115200, false, &b));
  EXPECT_FALSE(b.corrupted);
}

namespace {

// A simulator on the wire model, with the UART transport on its terminal.
class WireLine : public ::testing::Test {
 protected:
  void start(SimWireSettings settings = {}) {
    sim.set_wire(settings);
    ASSERT_EQ(sim.start(), 0);
    transport_reset();
    ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
  }
  void TearDown() override {
    if (transport.is_open) transport.ops.close(transport.handle);
    transport_reset();
    sim.stop();
  }
  // Waits (a guard against a hang, not a timing check) until nothing is on the wire.
  void settle(size_t corrupted_to_host) {
    for (int i = 0; i < 5000 && sim.wire_totals().corrupted_to_host < corrupted_to_host; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Sim sim{"broadcom"};
};

const uint8_t kSetBaud3M[] = {0x18, 0xFC, 0x06, 0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00};

}  // namespace

// A host that switches before it read the old-speed answer gets that answer as garbage.
TEST_F(WireLine, SwitchingBeforeTheAnswerCorruptsIt) {
  // The controller takes 100 ms over the command, so the host surely switches first.
  start({.processing_us = {{0xFC18, 100000}}});
  ASSERT_EQ(transport.ops.send_command(transport.handle, kSetBaud3M, sizeof kSetBaud3M), 0);
  ASSERT_TRUE(sim.wait_for_packets(1));
  transport.ops.set_speed(transport.handle, 3000000);
  settle(7);
  EXPECT_EQ(sim.wire_totals().corrupted_to_host, 7u);  // all of 04 0E 04 01 18 FC 00
  EXPECT_EQ(sim.wire_totals().corrupted_to_controller, 0u);
  EXPECT_EQ(sim.controller_speed(), 3000000u);
}

// A host that switches while its own bytes are still on the wire spoils them.
TEST_F(WireLine, SwitchingBeforeTheBytesLandedSpoilsThem) {
  start();
  std::vector<uint8_t> record = {0x01, 0x4C, 0xFC, 0xF0};
  record.resize(4 + 0xF0, 0x5A);  // 244 bytes: 21 ms at 115200
  ASSERT_EQ(uart_write_raw(transport.handle, record.data(), record.size()), 0);
  transport.ops.set_speed(transport.handle, 3000000);
  for (int i = 0; i < 5000 && sim.received().size() < record.size(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(sim.wire_totals().corrupted_to_controller, 0u);
  EXPECT_NE(sim.received(), record);
}

namespace {

struct SpeedCase {
  const char *label;
  uint32_t speed;
};
// The speeds the catalogue's scripts and the sample board use.
const SpeedCase kSpeeds[] = {
    {"board_3000000", 3000000}, {"vendor_default_2400000", 2400000}, {"fixed_1500000", 1500000},
    {"power_up_115200", 115200}};

void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.label; }

class WireSpeed : public ::testing::TestWithParam<SpeedCase> {};

std::string speed_label(const ::testing::TestParamInfo<SpeedCase> &info) { return info.param.label; }

struct WireRun {
  testsupport::RunResult result;
  SimWireTotals totals;
  std::vector<SimPacket> packets;
  uint32_t controller_speed;
};

// In this process with the waits recorded, or through the binary (real_time)
// where the program's own waits give the controller its time.
WireRun run_on_wire(Sim &sim, const std::string &lines, bool real_time = false) {
  testsupport::TempDir root;
  WireRun r;
  const std::vector<std::string> args = {"-c", "device -d " + sim.path() + "\n" + lines};
  // A wait limit, so that an answer lost to a race fails the run instead of hanging it.
  const testsupport::RunOptions options = {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_WAIT_MS", "10000"}}};
  r.result = real_time ? testsupport::run_tarnwick(args, options)
                       : testsupport::run_tarnwick_in_process(args, options).result;
  r.totals = sim.wire_totals();
  r.packets = sim.packets();
  r.controller_speed = sim.controller_speed();
  return r;
}

std::vector<uint32_t> command_speeds(const std::vector<SimPacket> &packets) {
  std::vector<uint32_t> steps;
  for (const SimPacket &p : packets)
    if (p.kind == SimPacketKind::Command && (steps.empty() || steps.back() != p.speed)) steps.push_back(p.speed);
  return steps;
}

}  // namespace

// "bcm -b" reads the old-speed answer before the host follows; the next command goes at the new speed.
TEST_P(WireSpeed, BroadcomSpeedChangeRacesNothing) {
  const uint32_t speed = GetParam().speed;
  Sim sim("broadcom");
  sim.set_wire({});
  ASSERT_EQ(sim.start(), 0);
  WireRun r = run_on_wire(sim, "bcm -b " + std::to_string(speed) + "\nhci reset\n");
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.err, "") << r.result.err;
  EXPECT_EQ(r.totals.corrupted_to_controller, 0u);
  EXPECT_EQ(r.totals.corrupted_to_host, 0u);
  std::vector<uint32_t> steps = {115200};
  if (speed != 115200) steps.push_back(speed);
  EXPECT_EQ(command_speeds(r.packets), steps);
  EXPECT_EQ(r.controller_speed, speed);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[1].opcode(), 0x0C03);
}

// A real patch goes down whole at the speed set before it, and the controller
// restarts at its power-up speed (the 63,806-byte one is for the benchmark).
TEST_P(WireSpeed, BroadcomDownloadOfARealPatch) {
  const std::string path = testsupport::shared_hcd_dir() + "/BCM4343A2.hcd";
  REQUIRE_SHARED_FIXTURE(path);
  const uint32_t speed = GetParam().speed;
  Sim sim("broadcom");
  sim.set_wire({});
  ASSERT_EQ(sim.start(), 0);
  WireRun r = run_on_wire(sim, "bcm -b " + std::to_string(speed) + "\nbcm -w " + path +
                                   "\ndevice -s 115200\nhci reset\n");
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.err.find("returned"), std::string::npos) << r.result.err;
  EXPECT_EQ(r.totals.corrupted_to_controller, 0u);
  EXPECT_EQ(r.totals.corrupted_to_host, 0u);
  bcmtest::Bytes file = bcmtest::load_bytes(path);
  SimBytes firmware;
  for (const bcmtest::Bytes &p : bcmtest::expected_packets(file)) firmware.insert(firmware.end(), p.begin(), p.end());
  EXPECT_EQ(sim.snapshot().values["firmware"], firmware);
  std::vector<uint32_t> steps = {115200};
  if (speed != 115200) steps.insert(steps.end(), {speed, 115200});
  EXPECT_EQ(command_speeds(r.packets), steps);
  EXPECT_EQ(r.packets.back().opcode(), 0x0C03);
  EXPECT_EQ(r.controller_speed, 115200u);
}

// Autobaud brings a controller that finds the host's speed into step at whatever speed the host is set to.
TEST_P(WireSpeed, AutobaudFindsTheHostsSpeed) {
  const uint32_t speed = GetParam().speed;
  Sim sim("broadcom");
  sim.set_wire({});
  sim.set_autobaud(4, sim_h4_command_complete(0x0C03, {0x00}));
  ASSERT_EQ(sim.start(), 0);
  // Its pattern bytes are paced by its own waits: recorded instead of slept they would
  // all be on the wire before the controller could answer the first few.
  WireRun r = run_on_wire(sim, "device -s " + std::to_string(speed) + "\nautobaud\nhci reset\n", true);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_NE(r.result.out.find("autobaud complete!"), std::string::npos) << r.result.out;
  EXPECT_EQ(r.totals.corrupted_to_controller, 0u);
  EXPECT_EQ(r.totals.corrupted_to_host, 0u);
  EXPECT_EQ(r.controller_speed, speed);
  EXPECT_EQ(command_speeds(r.packets), std::vector<uint32_t>{speed});
}

INSTANTIATE_TEST_SUITE_P(Speeds, WireSpeed, ::testing::ValuesIn(kSpeeds), speed_label);
