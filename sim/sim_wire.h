// SPDX-License-Identifier: Apache-2.0
// The wire model of the simulator: a pty hands bytes over at once whatever the
// speed, so the line's pace is played here. Each direction carries one byte per
// 10 bit times at the speed its sender's side was set to when it sent it; a
// byte that lands while the receiver's side is set to another speed (or whose
// sender changed speed while it was still on the wire) arrives corrupted, as a
// wrong value or a framing error, the choice drawn from a seeded generator so
// that a run repeats exactly. Times are nanoseconds of the simulator's clock.
// No I/O here: Sim feeds it what it read and takes what is due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

inline constexpr uint32_t kSimWireDefaultSpeed = 115200;
inline constexpr int kSimWireBitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Nanoseconds one byte takes at speed.
uint64_t sim_wire_byte_ns(uint32_t speed);

struct SimWireSettings {
  uint32_t speed = kSimWireDefaultSpeed;  // the controller's speed at power-up
  uint32_t seed = 1;
  std::map<uint16_t, uint64_t> processing_us;  // by opcode; absent: 0
};

// One byte in flight.
struct SimWireByte {
  uint8_t value;
  uint64_t due_ns;  // when its stop bit ends at the receiver
  uint32_t speed;   // the sender's speed when it sent it
};

// A byte as the receiver gets it.
struct SimWireLanded {
  uint8_t value;
  bool framing_error;  // the receiver saw no stop bit; value is then 0x00
  bool corrupted;
  uint64_t due_ns;
  uint32_t speed;
};

// What crossed the wire, for the limit of a run.
struct SimWireTotals {
  uint64_t to_controller_ns = 0;  // wire time of every byte the host sent
  uint64_t to_host_ns = 0;        // wire time of every byte the controller sent
  uint64_t processing_ns = 0;     // the processing times applied
  size_t corrupted_to_controller = 0;
  size_t corrupted_to_host = 0;
};

struct SimWire {
  SimWireSettings settings;
  // The controller's speed from a time on, in order; the first is from 0.
  std::vector<std::pair<uint64_t, uint32_t>> controller_speeds;
  std::deque<SimWireByte> to_controller;
  std::deque<SimWireByte> to_host;
  uint64_t to_controller_free_ns = 0;  // when the host's last byte ends
  uint64_t to_host_free_ns = 0;        // when the controller's last byte ends
  uint64_t random = 0;
  SimWireTotals totals;

  void reset(const SimWireSettings &s);
  uint32_t controller_speed_at(uint64_t t) const;
  // The controller's own speed for bytes it sends from now on.
  uint32_t controller_speed() const { return controller_speeds.back().second; }
  // The controller switches once everything it has queued is out.
  void switch_controller_after_output(uint32_t speed);
  uint64_t processing_ns(uint16_t opcode) const;

  // Host bytes read from the pty at now, sent at the host's speed then.
  void host_sent(const uint8_t *bytes, size_t length, uint64_t now, uint32_t speed);
  // Controller bytes queued, their first bit not before not_before_ns.
  void controller_sent(const uint8_t *bytes, size_t length, uint64_t not_before_ns);

  // Host bytes that have landed by now as the controller reads them. host_speed
  // is the host's speed now: a change while a byte is on the wire spoils it.
  // check_speed false: the controller takes any speed (autobaud detection).
  bool take_to_controller(uint64_t now, uint32_t host_speed, bool check_speed, SimWireLanded *out);
  // Controller bytes that have landed by now at a host set to host_speed.
  bool take_to_host(uint64_t now, uint32_t host_speed, SimWireLanded *out);

  // When the simulator next has bytes to hand over: the landing of the last
  // of the next run of up to 64 bytes in either direction, 0 when nothing is
  // in flight. Each byte still counts from its own due time.
  uint64_t next_due_ns() const;
  bool idle() const { return to_controller.empty() && to_host.empty(); }

 private:
  SimWireLanded land(const SimWireByte &b, bool spoiled);
};
