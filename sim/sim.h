// SPDX-License-Identifier: Apache-2.0
// tarnwick's controller simulator: a virtual Bluetooth controller that speaks
// H4 on a pseudo-terminal. Tests run it in-process on its own thread; the
// tarnwick-sim program runs the same code on its main thread.
//
// Using it
//   Sim sim("standard");             // a model by name (see Models)
//   sim.modify([](SimState &s) { s.manufacturer = 15; s.lmp_subversion = 0x6607; });
//   sim.start();                     // opens the pty, starts the thread; 0 or -1
//   ... open sim.path() as the UART: "device -d <path>" ...
//   sim.wait_for_packets(1);         // records arrive asynchronously
//   auto p = sim.packets();          // every packet the host sent, in order
//   sim.stop();                      // also done by the destructor
//
// The record
//   packets(): one SimPacket per H4 packet received, bytes exactly as on the
//   wire (type byte included). Bytes that start no packet are recorded as one
//   SimPacketKind::Noise packet per run. received(): the raw byte stream.
//   commands(): the opcodes of the command packets. clear_record() empties all.
//   The record keeps the first kSimRecordLimit bytes (spam sends without end)
//   and the packets among them; later packets are answered all the same.
//
// Models
//   A model is a table of opcode rows {opcode, name, min_length, reply,
//   handler} with a base model consulted for opcodes it does not list, an
//   init hook that sets its SimState defaults, and an optional data hook for
//   ACL/SCO/noise packets. One dispatcher runs them all: an opcode in no
//   table gets a Command Complete with status 0x01 (Unknown HCI Command),
//   parameters shorter than min_length get status 0x12 without calling the
//   handler. A handler returns the HCI status and fills call.ret (return
//   parameters after the status); call.event()/call.send() queue packets that
//   go out after the reply. SimReply::Complete answers with a Command
//   Complete, ::Status with a Command Status, ::None sends only what the
//   handler queued (vendor events, for instance).
//   A model file registers itself:
//     const SimOpcode kRows[] = {{0xFC2E, "Download Minidriver", 0, SimReply::Complete, dl}};
//     const SimModel kBroadcom = {"broadcom", "standard", kRows, std::size(kRows), init, nullptr};
//     SIM_REGISTER_MODEL(kBroadcom);
//   Model-specific state lives in SimState::values (bytes by name).
//   Handlers run on the simulator's thread with its lock held: use
//   call.state and call.event()/send(), never snapshot()/modify()/send().
//   Linking: tarnwick_sim links its archive whole, so a model file in sim/
//   is registered without anything naming it.
//   The standard model answers Reset, Read Local Version, Read BD_ADDR, Read
//   Local Name, Write Local Name, Set Event Filter, Write Scan Enable and
//   Enable Device Under Test Mode, and every command of the kernel's own
//   start-up of a controller (btattach) with return parameters of full length.
//
// Faults and overrides (add_rule)
//   A SimRule applies to the next `times` commands with its opcode
//   (kSimAnyOpcode: any command; times 0: every one until clear_rules()).
//   The first matching rule wins. It writes `before` first (noise, ACL/SCO
//   packets, events for other opcodes, a Command Status: see the sim_h4_*
//   builders), then acts:
//     Answer       the model's normal reply
//     Status       the normal reply with `status` as its status byte
//     Reply        a Command Complete carrying `reply` (status first) as return parameters
//     Short        the normal Command Complete cut to `keep` parameter bytes
//     WrongOpcode  the normal Command Complete naming `other_opcode`
//     Silent       no reply at all
//     CutReply     the first `keep` bytes of the normal reply, then the line closes
//     CloseLine    the line closes without a reply
//   send(bytes) writes raw bytes at once; close_line() closes the line now.
//
// Autobaud mode (set_autobaud)
//   The controller ignores everything until it has seen `pattern_bytes` bytes
//   of the autobaud synchronisation pattern, then sends `answer` and serves
//   normally. Ignored bytes are in received() but in no packet.
//   kSimNeverSynced keeps it silent for good.
//
// The wire model (set_wire, before start; sim_wire.h)
//   The line keeps the pace of its speeds: a byte per 10 bit times at its
//   sender's speed, the host's read back from the terminal settings. A byte
//   that lands at another speed than it was sent at arrives corrupted (wrong
//   value or framing error, per seed). A handler that sets call.switch_speed
//   (the baud-rate commands; kSimSpeedPowerUp after Launch RAM) switches the
//   controller once its answer is out. Packets note arrived_ns and speed;
//   wire_totals() gives the wire time of every byte, the processing times
//   and the bytes corrupted each way.
//
// The power line (set_power_line, before start; sim_power.h)
//   The controller feels a line: while it is off the controller takes no
//   input and sends nothing (what was on its way is lost), and when it comes
//   on the controller is as it was started (its state, its autobaud mode and
//   its power-up speed; the rules and the record stay). Without a line it is
//   always powered.
//
// The host's side of the line
//   host_line() reads back the terminal settings the host applied (speed,
//   flow control) through the simulator's own descriptor of the terminal;
//   host_pending() counts the bytes sent that the host has not read yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_power.h"
#include "sim/sim_wire.h"
#include "transport/h4.h"
#include "transport/uart_line.h"

using SimBytes = std::vector<uint8_t>;

enum class SimPacketKind { Command, Acl, Sco, Noise };

struct SimPacket {
  SimPacketKind kind;
  SimBytes bytes;  // as on the wire, type byte first (Noise: the bytes themselves)
  uint64_t arrived_ns = 0;  // when its last byte arrived, on the simulator's clock
  uint32_t speed = 0;       // the host's speed when it sent it (0: not known)
  // Commands: the opcode and the parameters after the 3-byte header.
  uint16_t opcode() const;
  SimBytes params() const;
};

// The controller's state; models read and change it.
struct SimState {
  uint8_t hci_version = 6;
  uint16_t hci_revision = 0x0100;
  uint8_t lmp_version = 6;
  uint16_t manufacturer = 10;
  uint16_t lmp_subversion = 0x0200;
  uint8_t bd_addr[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};  // least significant first
  std::string local_name = "Tarnwick Sim";
  SimBytes event_filter;  // parameters of the last Set Event Filter
  uint8_t scan_enable = 0;
  bool dut_mode = false;
  int resets = 0;
  std::map<std::string, SimBytes> values;  // model-specific state by name
};

class Sim;

// One command being answered.
struct SimCall {
  Sim &sim;
  SimState &state;
  uint16_t opcode;
  const uint8_t *params;
  size_t length;
  SimBytes ret;                 // return parameters after the status byte
  std::vector<SimBytes> after;  // H4 packets sent after the reply
  // Non-zero: the controller's new speed, in force once the reply and the
  // packets after it are out (kSimSpeedPowerUp: the speed it started with).
  uint32_t switch_speed = 0;
  void event(uint8_t code, const SimBytes &parameters);
  void send(const SimBytes &h4);
};

// Returns the HCI status of the command.
using SimHandler = uint8_t (*)(SimCall &call);

enum class SimReply { Complete, Status, None };

struct SimOpcode {
  uint16_t opcode;
  const char *name;
  size_t min_length;  // fewer parameter bytes: status 0x12, handler not called
  SimReply reply;
  SimHandler handler;
};

struct SimModel {
  const char *name;
  const char *base;  // model consulted for opcodes this one lacks, or null
  const SimOpcode *rows;
  size_t count;
  void (*init)(SimState &state);  // defaults of this model, after its base's; may be null
  // ACL, SCO and noise packets from the host; may be null.
  void (*on_data)(Sim &sim, SimState &state, const SimPacket &packet);
};

void sim_register_model(const SimModel &model);
const SimModel *sim_find_model(const char *name);
std::vector<std::string> sim_model_names();
#define SIM_REGISTER_MODEL(model) \
  [[maybe_unused]] static const bool model##_registered = (sim_register_model(model), true)

inline constexpr size_t kSimRecordLimit = 1 << 20;
inline constexpr int kSimAnyOpcode = -1;
inline constexpr size_t kSimNeverSynced = static_cast<size_t>(-1);
inline constexpr uint8_t kSimStatusUnknownCommand = 0x01;
inline constexpr uint8_t kSimStatusInvalidParameters = 0x12;
inline constexpr uint32_t kSimSpeedPowerUp = 0xFFFFFFFF;

enum class SimAction { Answer, Status, Reply, Short, WrongOpcode, Silent, CutReply, CloseLine };

struct SimRule {
  int opcode = kSimAnyOpcode;
  SimBytes before;
  SimAction action = SimAction::Answer;
  uint8_t status = 0;
  SimBytes reply;
  size_t keep = 0;
  uint16_t other_opcode = 0;
  int times = 1;
};

// H4 packets, type byte first.
SimBytes sim_h4_event(uint8_t code, const SimBytes &parameters);
SimBytes sim_h4_command_complete(uint16_t opcode, const SimBytes &return_parameters, uint8_t packets = 1);
SimBytes sim_h4_command_status(uint8_t status, uint16_t opcode, uint8_t packets = 1);
SimBytes sim_h4_acl(uint16_t handle, const SimBytes &payload);
SimBytes sim_h4_sco(uint16_t handle, const SimBytes &payload);

// After an unknown packet type the receiver cannot tell where that packet
// ends: like a UART's idle-line detection it drops bytes until the host has
// been quiet this long, then reads the next byte as a packet type. Much longer
// than a burst's gaps, much shorter than the program's settle times.
inline constexpr uint64_t kSimOutOfStepQuietMs = 100;

class Sim {
 public:
  explicit Sim(const char *model = "standard");
  ~Sim();
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  // Opens the pty and serves it on a thread. 0, or -1 with errno.
  int start();
  // Opens the pty only; run() then serves it on the calling thread.
  int open_line();
  // Serves the line until stop(), request_stop() or the line is closed.
  void run();
  void stop();
  // Async-signal-safe: asks run() to return.
  void request_stop();

  bool model_found() const { return model_ != nullptr; }
  const char *model_name() const;
  const std::string &path() const { return path_; }
  // Creates (replacing) a symlink to path(); removed again by stop().
  int create_link(const std::string &link);
  bool line_open();
  void set_trace(FILE *stream);
  // Where the controller's own complaints go (an unknown packet type); none
  // unless set.
  void set_log(FILE *stream);
  // False while the receiver is out of step after an unknown packet type:
  // it drops what the host sends until the line has been quiet for
  // kSimOutOfStepQuietMs.
  bool in_step();

  SimState snapshot();
  void modify(const std::function<void(SimState &)> &change);

  void add_rule(const SimRule &rule);
  void clear_rules();
  void send(const SimBytes &bytes);
  void close_line();

  void set_autobaud(size_t pattern_bytes, const SimBytes &answer);
  // Pattern bytes seen while ignoring the host.
  size_t autobaud_pattern_bytes();
  // received().size() when the answer went out; 0 before.
  size_t autobaud_answered_at();

  std::vector<SimPacket> packets();
  std::vector<uint16_t> commands();
  SimBytes received();
  void clear_record();
  // Waits until at least count packets are recorded, or the bound passes (a
  // guard against a hang, not a timing check). True when they are there.
  bool wait_for_packets(size_t count, int bound_ms = 10000);

  // The wire model (sim_wire.h), set before start(): the line keeps the
  // pace of its speeds, a byte read at another speed arrives corrupted, and
  // the controller switches speed only after its answer went out.
  void set_wire(const SimWireSettings &settings);
  bool wire_on() const { return wire_on_; }
  SimWireTotals wire_totals();
  uint32_t controller_speed();
  // Nanoseconds on the clock the record's arrival times use.
  uint64_t clock_ns() const;

  // The controller's power line (not owned), set before start().
  void set_power_line(SimPowerLine *line) { power_line_ = line; }
  bool powered() const { return powered_; }

  int host_line(UartLineSettings *out);
  // Bytes sent that wait, unread, in the host's input queue.
  int host_pending();

 private:
  void serve();
  void take_input(const uint8_t *bytes, size_t length);
  void handle_input(const uint8_t *bytes, size_t length);
  void dispatch(const SimPacket &packet);
  SimBytes answer(const SimPacket &packet, std::vector<SimBytes> *after, uint32_t *switch_speed);
  void write_line(const SimBytes &bytes, uint64_t not_before_ns = 0);
  void write_now(const uint8_t *bytes, size_t length);
  uint32_t host_speed(bool *ignpar = nullptr);
  void wire_receive(const uint8_t *bytes, size_t length);
  void wire_pump();
  int wire_timeout(timespec *out);
  void wait_host_drained();
  void close_line_now();
  void check_power();
  void set_power(bool on);
  void record(SimPacketKind kind, const uint8_t *bytes, size_t length);
  void poke(char what);

  const SimModel *model_;
  std::mutex lock_;
  std::condition_variable recorded_;
  SimState state_;
  std::vector<SimRule> rules_;
  std::vector<SimPacket> packets_;
  SimBytes received_;
  H4Splitter input_{H4Sender::Host};  // the host's bytes, split into packets
  SimBytes outgoing_;
  bool close_requested_ = false;
  bool wrote_since_drain_ = false;
  int master_ = -1;
  int slave_ = -1;  // held so the line stays up between the host's opens
  int control_[2] = {-1, -1};
  std::string path_;
  std::string link_;
  std::thread thread_;
  FILE *trace_ = nullptr;
  FILE *log_ = nullptr;
  // Out of step until a byte arrives at or after this time (0: in step), and
  // the bytes dropped since it lost step.
  uint64_t out_of_step_until_ns_ = 0;
  size_t out_of_step_dropped_ = 0;
  bool wire_on_ = false;
  SimWire wire_;  // under lock_
  uint64_t origin_ns_ = 0;
  // When the bytes being handled arrived and at what speed they were sent.
  uint64_t arrival_ns_ = 0;
  uint32_t arrival_speed_ = 0;
  struct Autobaud {
    bool waiting = false;
    size_t needed = 0;
    size_t seen = 0;
    size_t answered_at = 0;
    SimBytes answer;
  } autobaud_;
  // The power line and what the controller is when it comes on.
  SimPowerLine *power_line_ = nullptr;
  std::atomic<bool> powered_{true};
  SimState power_up_state_;
  Autobaud power_up_autobaud_;
};
