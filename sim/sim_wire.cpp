// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_wire.h"

#include <algorithm>

uint64_t sim_wire_byte_ns(uint32_t speed) {
  if (speed == 0) speed = 1;
  return (kSimWireBitsPerByte * 1000000000ull + speed - 1) / speed;
}

void SimWire::reset(const SimWireSettings &s) {
  settings = s;
  controller_speeds = {{0, s.speed}};
  to_controller.clear();
  to_host.clear();
  to_controller_free_ns = to_host_free_ns = 0;
  random = s.seed ? s.seed : 1;
  totals = {};
}

uint32_t SimWire::controller_speed_at(uint64_t t) const {
  uint32_t speed = controller_speeds.front().second;
  for (const auto &[from, s] : controller_speeds)
    if (from <= t) speed = s;
  return speed;
}

void SimWire::switch_controller_after_output(uint32_t speed) {
  uint64_t at = to_host_free_ns;
  // Only the step in force at a time matters; later ones it replaces.
  while (controller_speeds.size() > 1 && controller_speeds.back().first >= at) controller_speeds.pop_back();
  controller_speeds.emplace_back(at, speed);
}

uint64_t SimWire::processing_ns(uint16_t opcode) const {
  auto found = settings.processing_us.find(opcode);
  return found == settings.processing_us.end() ? 0 : found->second * 1000;
}

namespace {

// Queues bytes behind the ones already on that direction's wire, each taking
// its own byte time; gives the wire time they add.
uint64_t queue_on_wire(std::deque<SimWireByte> &wire, uint64_t &free_ns, const uint8_t *bytes, size_t length,
                       uint64_t not_before_ns, uint32_t speed) {
  uint64_t each = sim_wire_byte_ns(speed);
  uint64_t t = std::max(not_before_ns, free_ns);
  for (size_t i = 0; i < length; i++) {
    t += each;
    wire.push_back({bytes[i], t, speed});
  }
  free_ns = t;
  return each * length;
}

}  // namespace

void SimWire::host_sent(const uint8_t *bytes, size_t length, uint64_t now, uint32_t speed) {
  totals.to_controller_ns += queue_on_wire(to_controller, to_controller_free_ns, bytes, length, now, speed);
}

void SimWire::controller_sent(const uint8_t *bytes, size_t length, uint64_t not_before_ns) {
  totals.to_host_ns += queue_on_wire(to_host, to_host_free_ns, bytes, length, not_before_ns, controller_speed());
}

// xorshift64: a fixed sequence per seed.
SimWireLanded SimWire::land(const SimWireByte &b, bool spoiled) {
  SimWireLanded out{b.value, false, spoiled, b.due_ns, b.speed};
  if (!spoiled) return out;
  random ^= random << 13;
  random ^= random >> 7;
  random ^= random << 17;
  if (random & 1) {
    out.framing_error = true;
    out.value = 0;
  } else {
    // Any value but the one sent.
    out.value = static_cast<uint8_t>(b.value + 1 + (random >> 1) % 255);
  }
  return out;
}

bool SimWire::take_to_controller(uint64_t now, uint32_t host_speed, bool check_speed, SimWireLanded *out) {
  if (to_controller.empty() || to_controller.front().due_ns > now) return false;
  SimWireByte b = to_controller.front();
  to_controller.pop_front();
  bool spoiled = check_speed && (b.speed != controller_speed_at(b.due_ns) || b.speed != host_speed);
  *out = land(b, spoiled);
  if (spoiled) totals.corrupted_to_controller++;
  return true;
}

bool SimWire::take_to_host(uint64_t now, uint32_t host_speed, SimWireLanded *out) {
  if (to_host.empty() || to_host.front().due_ns > now) return false;
  SimWireByte b = to_host.front();
  to_host.pop_front();
  bool spoiled = b.speed != host_speed;
  *out = land(b, spoiled);
  if (spoiled) totals.corrupted_to_host++;
  return true;
}

namespace {

// A receiver is woken for a run of bytes, as a UART's FIFO raises one
// interrupt for several: the wake comes when the run's last byte lands. In
// stop-and-wait a packet is the whole run, so nothing waits for its end.
constexpr size_t kWakeRun = 64;

uint64_t run_due(const std::deque<SimWireByte> &queue) {
  return queue.empty() ? 0 : queue[std::min(queue.size(), kWakeRun) - 1].due_ns;
}

}  // namespace

uint64_t SimWire::next_due_ns() const {
  uint64_t a = run_due(to_controller), b = run_due(to_host);
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}
