// SPDX-License-Identifier: Apache-2.0
#include "sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/numbers.h"
#include "transport/h4.h"

namespace {

// Plays a Bluetooth controller on the master side of a pseudo-terminal: bytes the host writes are
// cut into H4 packets, recorded, looked up in a model's opcode table and answered. Control runs in
// serve(), which writes queued output, moves bytes over the optional timed wire and passes input
// through take_input, handle_input and dispatch. Callers on other threads reach the state, rules
// and records under lock_ and wake the loop with a letter on a pipe. open_line comes before
// serving: it makes the pty and the pipe and saves the state that a power cycle brings back.
constexpr uint8_t kEventCommandComplete = 0x0E;
constexpr uint8_t kEventCommandStatus = 0x0F;
// Closing the line discards what the host has not read yet, so a close
// waits (up to this bound) for the host to take what was sent before it.
constexpr int kHostDrainBoundMs = 2000;
constexpr int kHostDrainPollUs = 1000;  // how often the host's queue is looked at
// The pty hands written bytes to the host's queue asynchronously; they count
// as arrived once seen queued, or after this long.
constexpr int kHostDeliverySettleUs = 50000;
// The host's autobaud synchronisation pattern; autobaud mode counts these.
constexpr uint8_t kAutobaudPattern[] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                        0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};
// Longest base chain followed; a loop in the bases ends there.
constexpr int kMaxModelDepth = 8;

// What the record calls each packet a host sends.
SimPacketKind packet_kind(uint8_t type) {
  switch (type) {
    case kH4Command: return SimPacketKind::Command;
    case kH4Acl: return SimPacketKind::Acl;
    case kH4Sco: return SimPacketKind::Sco;
  }
  return SimPacketKind::Noise;
}

std::vector<SimModel> &model_registry() {
  // Built on first use, so a model registered during static initialisation finds the list ready
  // whatever order the source files are initialised in.
  static std::vector<SimModel> models;
  return models;
}

// Searches the model's own rows before its base's, so a row in a derived model overrides the same
// opcode below it. Reset (0x0C03) on "ulx" is not among its rows and is found one step down, in
// "standard".
const SimOpcode *find_row(const SimModel *model, uint16_t opcode) {
  for (int depth = 0; model && depth < kMaxModelDepth; depth++) {
    for (size_t i = 0; i < model->count; i++)
      if (model->rows[i].opcode == opcode) return &model->rows[i];
    model = model->base ? sim_find_model(model->base) : nullptr;
  }
  return nullptr;
}

void init_state(const SimModel *model, SimState &state, int depth = 0) {
  if (!model || depth >= kMaxModelDepth) return;
  // The base goes first so that the derived model's init can overwrite what the base has set.
  if (model->base) init_state(sim_find_model(model->base), state, depth + 1);
  if (model->init) model->init(state);
}

void (*find_data_hook(const SimModel *model))(Sim &, SimState &, const SimPacket &) {
  for (int depth = 0; model && depth < kMaxModelDepth; depth++) {
    // The nearest hook wins alone; a base's hook is not run as well.
    if (model->on_data) return model->on_data;
    model = model->base ? sim_find_model(model->base) : nullptr;
  }
  return nullptr;
}

const char *kind_name(SimPacketKind kind) {
  switch (kind) {
    case SimPacketKind::Command: return "command";
    case SimPacketKind::Acl: return "acl";
    case SimPacketKind::Sco: return "sco";
    case SimPacketKind::Noise: return "noise";
  }
  return "?";
}

}  // namespace

uint16_t SimPacket::opcode() const {
  // Byte 0 is the H4 type, so the opcode starts at byte 1, low byte first: 01 03 0C 00 gives
  // 0x0C03. Data packets and noise give 0.
  return kind == SimPacketKind::Command && bytes.size() >= 3 ? get_le16(bytes.data() + 1) : 0;
}

SimBytes SimPacket::params() const {
  // The header takes four bytes: type, two of opcode, one of length. The parameters are what
  // follows.
  if (kind != SimPacketKind::Command || bytes.size() < 4) return {};
  return SimBytes(bytes.begin() + 4, bytes.end());
}

// Queued, not sent: dispatch writes these packets after the reply, which is how Inquiry Complete
// comes to follow its Command Status.
void SimCall::event(uint8_t code, const SimBytes &parameters) { after.push_back(sim_h4_event(code, parameters)); }

void SimCall::send(const SimBytes &h4) { after.push_back(h4); }

void sim_register_model(const SimModel &model) { model_registry().push_back(model); }

// The pointer leads into the registry's vector, which a later registration may move, so models
// have to be registered before a Sim is built. Of two models with one name the first registered is
// found.
const SimModel *sim_find_model(const char *name) {
  for (const SimModel &m : model_registry())
    if (strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

std::vector<std::string> sim_model_names() {
  std::vector<std::string> names;
  for (const SimModel &m : model_registry()) names.emplace_back(m.name);
  return names;
}

SimBytes sim_h4_event(uint8_t code, const SimBytes &parameters) {
  // The length field is a single byte, so the parameters must not exceed 255 bytes.
  SimBytes out = {kH4Event, code, static_cast<uint8_t>(parameters.size())};
  out.insert(out.end(), parameters.begin(), parameters.end());
  return out;
}

// With packets 1 and a lone status of 0, Reset is answered 04 0E 04 01 03 0C 00. The opcode lands
// at bytes 4 and 5 and the status at byte 6, positions that dispatch relies on when a rule alters
// a reply.
SimBytes sim_h4_command_complete(uint16_t opcode, const SimBytes &return_parameters, uint8_t packets) {
  SimBytes p = {packets, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
  p.insert(p.end(), return_parameters.begin(), return_parameters.end());
  return sim_h4_event(kEventCommandComplete, p);
}

SimBytes sim_h4_command_status(uint8_t status, uint16_t opcode, uint8_t packets) {
  // Here the status leads the parameters, at byte 3, unlike in Command Complete.
  return sim_h4_event(kEventCommandStatus,
                      {status, packets, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)});
}

SimBytes sim_h4_acl(uint16_t handle, const SimBytes &payload) {
  SimBytes out = {kH4Acl, 0, 0, 0, 0};
  // All 16 bits are written as given, so flags in the bits above the 12-bit handle are up to the
  // caller.
  put_le16(out.data() + 1, handle);
  put_le16(out.data() + 3, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

SimBytes sim_h4_sco(uint16_t handle, const SimBytes &payload) {
  // SCO has a one-byte length where ACL has two, so a payload must fit in 255 bytes.
  SimBytes out = {kH4Sco, 0, 0, static_cast<uint8_t>(payload.size())};
  put_le16(out.data() + 1, handle);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An unknown name leaves model_ null; that shows only in open_line, which then fails with EINVAL.
Sim::Sim(const char *model) : model_(sim_find_model(model)) {
  init_state(model_, state_);
  origin_ns_ = clock_ns();
}

uint64_t Sim::clock_ns() const {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec) - origin_ns_;
}

// Call it before serving starts: serve() looks at wire_on_ once on entry to set its timer slack,
// and the loop reads it without the lock.
void Sim::set_wire(const SimWireSettings &settings) {
  std::lock_guard<std::mutex> guard(lock_);
  wire_on_ = true;
  wire_.reset(settings);
}

SimWireTotals Sim::wire_totals() {
  std::lock_guard<std::mutex> guard(lock_);
  return wire_.totals;
}

uint32_t Sim::controller_speed() {
  std::lock_guard<std::mutex> guard(lock_);
  return wire_.controller_speed_at(clock_ns());
}

Sim::~Sim() { stop(); }

const char *Sim::model_name() const { return model_ ? model_->name : "?"; }

int Sim::open_line() {
  if (!model_) {
    errno = EINVAL;
    return -1;
  }
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return -1;
  if (grantpt(master_) < 0 || unlockpt(master_) < 0) return -1;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return -1;
  path_ = name;
  // The simulator holds the slave open itself. The master thus sees no hangup when the host closes
  // its end, and the host's line settings and unread bytes can be queried through this descriptor.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // What was set up before the line opened is what a power cycle returns to; later changes to
    // the state are lost then.
    power_up_state_ = state_;
    power_up_autobaud_ = autobaud_;
  }
  if (power_line_) powered_ = power_line_->level() == 1;
  // Raw from the start, so nothing is echoed or rewritten before the host
  // applies its own settings.
  uart_line_make_raw(slave_);
  return pipe2(control_, O_CLOEXEC);
}

int Sim::start() {
  if (open_line() < 0) return -1;
  thread_ = std::thread([this] { serve(); });
  return 0;
}

// Serves on the caller's own thread until request_stop or an error; open_line must have succeeded
// first.
void Sim::run() { serve(); }

// Wakes serve() out of its wait. Only 'q' has a meaning of its own there; for other letters the
// loop just goes round and finds the work in the shared fields.
void Sim::poke(char what) {
  if (control_[1] >= 0) {
    ssize_t ignored = write(control_[1], &what, 1);
    (void)ignored;
  }
}

void Sim::request_stop() { poke('q'); }

void Sim::stop() {
  if (thread_.joinable()) {
    poke('q');
    // The thread has to end before the descriptors below are closed, since it polls and reads
    // them. Each is set to -1 afterwards, so a second stop() does nothing more.
    thread_.join();
  }
  close_line_now();
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
  for (int &fd : control_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (!link_.empty()) unlink(link_.c_str());
  link_.clear();
}

int Sim::create_link(const std::string &link) {
  // symlink fails on an existing name, so whatever file stands at that path is removed first.
  unlink(link.c_str());
  if (symlink(path_.c_str(), link.c_str()) < 0) return -1;
  link_ = link;
  return 0;
}

bool Sim::line_open() {
  std::lock_guard<std::mutex> guard(lock_);
  // A requested close counts as closed already, even while the loop still waits for the host to
  // read the last bytes.
  return master_ >= 0 && !close_requested_;
}

void Sim::set_trace(FILE *stream) { trace_ = stream; }

void Sim::set_log(FILE *stream) {
  std::lock_guard<std::mutex> guard(lock_);
  log_ = stream;
}

bool Sim::in_step() {
  std::lock_guard<std::mutex> guard(lock_);
  // 0 means in step. A deadline that has passed counts too, because handle_input clears it only
  // when the next bytes arrive.
  return out_of_step_until_ns_ == 0 || clock_ns() >= out_of_step_until_ns_;
}

SimState Sim::snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

void Sim::modify(const std::function<void(SimState &)> &change) {
  std::lock_guard<std::mutex> guard(lock_);
  // Runs with lock_ held, and the mutex is not recursive: change must not call a Sim method that
  // takes the lock, or it would deadlock.
  change(state_);
}

void Sim::add_rule(const SimRule &rule) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back(rule);
}

void Sim::clear_rules() {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.clear();
}

void Sim::send(const SimBytes &bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only queued; the loop writes it on its next pass. Bytes sent before the loop runs wait here
    // for its first pass.
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }
  poke('s');
}

void Sim::close_line() {
  // Without a thread there is no loop to wait for the host, so the line closes at once, read or
  // unread.
  if (!thread_.joinable()) {
    close_line_now();
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  close_requested_ = true;
  poke('c');
  // Closed on the simulator's thread; wait so that the caller sees it done.
  recorded_.wait_for(guard, std::chrono::seconds(10), [&] { return master_ < 0; });
}

std::vector<SimPacket> Sim::packets() {
  std::lock_guard<std::mutex> guard(lock_);
  return packets_;
}

std::vector<uint16_t> Sim::commands() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out;
  for (const SimPacket &p : packets_)
    if (p.kind == SimPacketKind::Command) out.push_back(p.opcode());
  return out;
}

SimBytes Sim::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void Sim::clear_record() {
  std::lock_guard<std::mutex> guard(lock_);
  packets_.clear();
  received_.clear();
}

bool Sim::wait_for_packets(size_t count, int bound_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // Counts packets since the last clear_record, noise included. Noise pieces in a row are joined
  // into one packet, so they count once.
  return recorded_.wait_for(guard, std::chrono::milliseconds(bound_ms),
                            [&] { return packets_.size() >= count; });
}

int Sim::host_line(UartLineSettings *out) { return uart_line_read(slave_, out); }

int Sim::host_pending() {
  int pending = 0;
  return ioctl(slave_, FIONREAD, &pending) < 0 ? -1 : pending;
}

// Takes lock_ itself when the wire is on, so callers must not hold it. In that case the bytes are
// only put on the wire, and wire_pump delivers them when due; a not_before_ns of 0 means from now.
void Sim::write_line(const SimBytes &bytes, uint64_t not_before_ns) {
  if (bytes.empty()) return;
  if (wire_on_) {
    std::lock_guard<std::mutex> guard(lock_);
    // A reply is timed from the arrival of its command, even when the
    // simulator itself comes to it late.
    wire_.controller_sent(bytes.data(), bytes.size(), not_before_ns ? not_before_ns : clock_ns());
    return;
  }
  write_now(bytes.data(), bytes.size());
}

void Sim::write_now(const uint8_t *bytes, size_t length) {
  size_t done = 0;
  while (master_ >= 0 && done < length) {
    // The pty may take only part of the bytes, so the rest is tried again from where the write
    // stopped.
    ssize_t w = write(master_, bytes + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
    wrote_since_drain_ = true;
  }
}

void Sim::wait_host_drained() {
  if (!wrote_since_drain_) return;
  wrote_since_drain_ = false;
  // First wait for the bytes to show up, 50 looks of 1 ms at most. Without this, a queue that is
  // empty because nothing has arrived yet would pass for one the host has emptied.
  for (int waited = 0; waited < kHostDeliverySettleUs; waited += kHostDrainPollUs) {
    int pending = 0;
    if (ioctl(slave_, FIONREAD, &pending) < 0 || pending > 0) break;
    usleep(kHostDrainPollUs);
  }
  // Then wait for the host to read them, up to 2000 looks of 1 ms.
  for (int waited = 0; slave_ >= 0 && waited < kHostDrainBoundMs * 1000; waited += kHostDrainPollUs) {
    int pending = 0;
    if (ioctl(slave_, FIONREAD, &pending) < 0 || pending == 0) return;
    usleep(kHostDrainPollUs);
  }
}

void Sim::close_line_now() {
  std::lock_guard<std::mutex> guard(lock_);
  if (master_ >= 0) close(master_);
  master_ = -1;
  // Wakes close_line, which waits for master_ to turn negative.
  recorded_.notify_all();
}

// Called with lock_ held.
void Sim::record(SimPacketKind kind, const uint8_t *bytes, size_t length) {
  // The limit is measured on received_, and once it is reached no further packets are kept;
  // tracing and the wake-up below go on.
  if (received_.size() < kSimRecordLimit) {
    if (kind == SimPacketKind::Noise && !packets_.empty() && packets_.back().kind == SimPacketKind::Noise)
      packets_.back().bytes.insert(packets_.back().bytes.end(), bytes, bytes + length);
    else
      packets_.push_back(SimPacket{kind, SimBytes(bytes, bytes + length), arrival_ns_, arrival_speed_});
  }
  if (trace_) {
    fprintf(trace_, "sim: %s", kind_name(kind));
    for (size_t i = 0; i < length; i++) fprintf(trace_, " %02X", bytes[i]);
    if (wire_on_) fprintf(trace_, " @ %.6f s %u baud", static_cast<double>(arrival_ns_) / 1e9, arrival_speed_);
    fputc('\n', trace_);
  }
  recorded_.notify_all();
}

void Sim::set_autobaud(size_t pattern_bytes, const SimBytes &answer) {
  std::lock_guard<std::mutex> guard(lock_);
  // With pattern_bytes 0 the answer goes out on the first input, and none of that input is
  // swallowed.
  autobaud_ = Autobaud{true, pattern_bytes, 0, 0, answer};
}

size_t Sim::autobaud_pattern_bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return autobaud_.seen;
}

size_t Sim::autobaud_answered_at() {
  std::lock_guard<std::mutex> guard(lock_);
  return autobaud_.answered_at;
}

namespace {

// The record stops at its limit; what is answered never depends on it.
void record_bounded(SimBytes &record, const uint8_t *bytes, size_t length) {
  // The min keeps the unsigned subtraction from wrapping if the record is already past the limit.
  size_t room = kSimRecordLimit - std::min(record.size(), kSimRecordLimit);
  record.insert(record.end(), bytes, bytes + std::min(length, room));
}

}  // namespace

// Autobaud mode's gate in front of handle_input. The answer is on the line
// before the byte that caused it shows in the record, so a test that sees
// the byte recorded also finds the answer sent.
void Sim::take_input(const uint8_t *bytes, size_t length) {
  if (!powered_) return;  // an unpowered controller hears nothing
  size_t ignored = 0;
  SimBytes answer;
  bool answering = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Bytes outside the pattern are swallowed without being counted. With 4 needed and 6 pattern
    // bytes in one read, 4 are taken here and the last 2 go on to handle_input.
    while (autobaud_.waiting && ignored < length && autobaud_.seen < autobaud_.needed) {
      if (memchr(kAutobaudPattern, bytes[ignored], sizeof kAutobaudPattern)) autobaud_.seen++;
      ignored++;
    }
    if (autobaud_.waiting && autobaud_.seen >= autobaud_.needed) {
      autobaud_.waiting = false;
      answering = true;
      answer = autobaud_.answer;
      // The controller has found the host's speed.
      if (wire_on_ && arrival_speed_) wire_.switch_controller_after_output(arrival_speed_);
    }
  }
  // Outside the lock, because write_line may take it.
  if (answering) write_line(answer);
  if (ignored || answering) {
    std::lock_guard<std::mutex> guard(lock_);
    record_bounded(received_, bytes, ignored);
    if (answering) autobaud_.answered_at = received_.size();
    recorded_.notify_all();
  }
  if (ignored < length) handle_input(bytes + ignored, length - ignored);
}

void Sim::handle_input(const uint8_t *bytes, size_t length) {
  // Packets are collected under the lock and dispatched after it is released, since dispatch locks
  // for itself. A packet split over several reads stays in input_ until its last byte comes.
  std::vector<SimPacket> complete;
  {
    std::lock_guard<std::mutex> guard(lock_);
    record_bounded(received_, bytes, length);
    size_t at = 0;
    while (at < length) {
      if (out_of_step_until_ns_ != 0) {
        if (arrival_ns_ < out_of_step_until_ns_) {
          // Still the burst of the unknown packet: all of it goes.
          size_t rest = length - at;
          record(SimPacketKind::Noise, bytes + at, rest);
          out_of_step_dropped_ += rest;
          // Each further burst pushes the deadline on, so reading resumes only after a full quiet
          // gap, not a fixed time after the unknown byte.
          out_of_step_until_ns_ = arrival_ns_ + kSimOutOfStepQuietMs * 1000000;
          at += rest;
          break;
        }
        if (log_) fprintf(log_, "tarnwick-sim: %zu bytes dropped; the line was quiet, reading packets again\n",
                          out_of_step_dropped_);
        out_of_step_until_ns_ = 0;
      }
      size_t used = 0;
      H4Found found = h4_split_feed(input_, bytes + at, length - at, &used);
      const uint8_t *packet = h4_split_bytes(input_);
      at += used;
      if (found == H4Found::Noise) {
        // Its length is unknown, so is where the next packet starts.
        if (log_) fprintf(log_, "tarnwick-sim: unknown packet type 0x%02X: dropping what follows until the line is quiet\n",
                          packet[0]);
        record(SimPacketKind::Noise, packet, 1);
        out_of_step_until_ns_ = arrival_ns_ + kSimOutOfStepQuietMs * 1000000;
        out_of_step_dropped_ = 1;
      } else if (found == H4Found::Packet) {
        size_t total = h4_split_length(input_);
        SimPacketKind kind = packet_kind(packet[0]);
        record(kind, packet, total);
        // Copied, since input_ goes on to the next packet before this one is dispatched.
        complete.push_back(SimPacket{kind, SimBytes(packet, packet + total), arrival_ns_, arrival_speed_});
      }
    }
  }
  for (const SimPacket &p : complete) dispatch(p);
}

// Called with lock_ held. Finds the row, runs its handler and wraps the result as the row's reply
// kind asks.
SimBytes Sim::answer(const SimPacket &packet, std::vector<SimBytes> *after, uint32_t *switch_speed) {
  const uint16_t opcode = packet.opcode();
  SimBytes params = packet.params();
  const SimOpcode *row = find_row(model_, opcode);
  if (!row) return sim_h4_command_complete(opcode, {kSimStatusUnknownCommand});

  SimCall call{*this, state_, opcode, params.data(), params.size(), {}, {}};
  // The handler is skipped when parameters are missing, so it may read up to min_length bytes
  // without checking. Longer commands pass.
  uint8_t status = params.size() < row->min_length ? kSimStatusInvalidParameters : row->handler(call);
  *after = std::move(call.after);
  *switch_speed = call.switch_speed;
  switch (row->reply) {
    case SimReply::Complete: {
      SimBytes ret = {status};
      // Tells two invalid-parameter cases apart. Extended features page 2 is refused by its
      // handler, and the ten bytes it filled in still follow the status; the same command without
      // a page byte gets the status alone.
      if (status != kSimStatusInvalidParameters || params.size() >= row->min_length)
        ret.insert(ret.end(), call.ret.begin(), call.ret.end());
      return sim_h4_command_complete(opcode, ret);
    }
    case SimReply::Status:
      return sim_h4_command_status(status, opcode);
    case SimReply::None:
      return {};
  }
  return {};
}

void Sim::dispatch(const SimPacket &packet) {
  SimBytes reply;
  std::vector<SimBytes> after;
  SimRule rule;
  bool close_after = false;
  uint32_t switch_speed = 0;
  uint64_t not_before = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (packet.kind != SimPacketKind::Command) {
      // Data packets go to the model's hook, under the lock, and get neither rule nor reply.
      if (auto hook = find_data_hook(model_)) hook(*this, state_, packet);
    } else {
      // The first matching rule applies and the rest are not looked at, so the order of adding
      // matters.
      for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->opcode != kSimAnyOpcode && it->opcode != packet.opcode()) continue;
        rule = *it;
        // A rule with times 2 serves two commands and is then removed; with 0 it is never counted
        // down and stays. The copy above is taken first because erase destroys the entry.
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        break;
      }
      // The model handles the command even when the rule then replaces or drops the reply, so its
      // state still changes.
      reply = answer(packet, &after, &switch_speed);
      if (wire_on_) {
        uint64_t processing = wire_.processing_ns(packet.opcode());
        wire_.totals.processing_ns += processing;
        not_before = packet.arrived_ns + processing;
      }
    }
  }
  if (packet.kind != SimPacketKind::Command) return;

  write_line(rule.before, not_before);
  switch (rule.action) {
    case SimAction::Answer:
      break;
    case SimAction::Status:
      // Command Complete: status at byte 6 of the H4 packet; Command Status: byte 3.
      if (reply.size() > 6 && reply[1] == kEventCommandComplete) reply[6] = rule.status;
      else if (reply.size() > 3 && reply[1] == kEventCommandStatus) reply[3] = rule.status;
      break;
    case SimAction::Reply:
      reply = sim_h4_command_complete(packet.opcode(), rule.reply);
      after.clear();
      break;
    case SimAction::Short:
      // Three header bytes plus keep parameters, with the length corrected so that the event stays
      // well formed. With keep 2 the Reset answer becomes 04 0E 02 01 03.
      if (reply.size() > 3 + rule.keep) {
        reply.resize(3 + rule.keep);
        reply[2] = static_cast<uint8_t>(rule.keep);
      }
      break;
    case SimAction::WrongOpcode:
      if (reply.size() > 5 && reply[1] == kEventCommandComplete) put_le16(&reply[4], rule.other_opcode);
      break;
    case SimAction::Silent:
      reply.clear();
      after.clear();
      break;
    case SimAction::CutReply:
      // Unlike Short, the length byte keeps its old value, so the host is left waiting for bytes
      // that the closing line never brings.
      if (reply.size() > rule.keep) reply.resize(rule.keep);
      after.clear();
      close_after = true;
      break;
    case SimAction::CloseLine:
      reply.clear();
      after.clear();
      close_after = true;
      break;
  }
  write_line(reply, not_before);
  for (const SimBytes &p : after) write_line(p, not_before);
  // Done after the replies are on the wire, so they still go out at the old speed. 0 means that
  // the handler asked for no change.
  if (switch_speed && wire_on_) {
    std::lock_guard<std::mutex> guard(lock_);
    wire_.switch_controller_after_output(switch_speed == kSimSpeedPowerUp ? wire_.settings.speed : switch_speed);
  }
  if (close_after) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a mark: serve() does the closing on a later pass, once the wire towards the host is
    // empty.
    close_requested_ = true;
  }
}

uint32_t Sim::host_speed(bool *ignpar) {
  UartLineSettings line{};
  // The speed is read from the slave, where the host's own settings show. 0 means it could not be
  // read, and take_input then leaves the controller's speed alone.
  if (slave_ < 0 || uart_line_read(slave_, &line) < 0) return 0;
  if (ignpar) *ignpar = line.ignpar;
  return line.output_speed;
}

// Bytes the host wrote: on the wire from now under the model, else taken at once.
void Sim::wire_receive(const uint8_t *bytes, size_t length) {
  uint32_t speed = host_speed();
  if (!wire_on_) {
    arrival_ns_ = clock_ns();
    arrival_speed_ = speed;
    take_input(bytes, length);
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  wire_.host_sent(bytes, length, clock_ns(), speed);
}

// Hands over what has landed by now, in both directions. The controller takes
// its bytes one at a time, so each packet is noted with its own arrival.
void Sim::wire_pump() {
  if (!wire_on_) return;
  bool ignpar = false;
  uint32_t host = host_speed(&ignpar);
  // The lock is taken anew for each byte, because take_input needs it free. Input comes before
  // output so that a reply already due leaves in the same pass.
  for (;;) {
    SimWireLanded b;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // While it looks for the host's speed the controller takes any.
      if (!wire_.take_to_controller(clock_ns(), host, !autobaud_.waiting, &b)) break;
    }
    arrival_ns_ = b.due_ns;
    arrival_speed_ = b.speed;
    take_input(&b.value, 1);
  }
  SimBytes out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SimWireLanded b;
    while (wire_.take_to_host(clock_ns(), host, &b))
      if (!(b.framing_error && ignpar)) out.push_back(b.value);  // IGNPAR drops a framing error
  }
  if (!out.empty()) write_now(out.data(), out.size());
}

// How long until the next byte lands; 0 when nothing is on the wire.
int Sim::wire_timeout(timespec *out) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t due = wire_on_ ? wire_.next_due_ns() : 0;
  if (due == 0) return 0;
  uint64_t now = clock_ns();
  // A byte already overdue gives a zero timeout, so the poll returns at once. One due in 1.5 s
  // gives 1 s and 500000000 ns.
  uint64_t left = due > now ? due - now : 0;
  out->tv_sec = static_cast<time_t>(left / 1000000000ull);
  out->tv_nsec = static_cast<long>(left % 1000000000ull);
  return 1;
}

// Off: what was on its way is lost. On again: as it was started.
void Sim::check_power() {
  bool went_off = false;
  int level = power_line_ ? power_line_->level(&went_off) : -1;
  // A level that cannot be told leaves the power as it is.
  if (level < 0) return;
  // Off and on again between two looks is a power cycle all the same.
  if (level == 1 && powered_ && went_off) set_power(false);
  // After the off step above, powered_ is false while the level is 1, so this line turns the power
  // back on.
  if ((level == 1) != powered_) set_power(level == 1);
}

void Sim::set_power(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  // Drops a half-read packet, so its remainder is not joined to what comes after the power cycle.
  // Rules and records are kept.
  h4_split_reset(input_);
  outgoing_.clear();
  if (wire_on_) {
    wire_.to_controller.clear();
    wire_.to_host.clear();
    wire_.to_host_free_ns = clock_ns();
  }
  if (on) {
    state_ = power_up_state_;
    autobaud_ = power_up_autobaud_;
    if (wire_on_) wire_.switch_controller_after_output(wire_.settings.speed);
  }
  powered_ = on;
  if (trace_) fprintf(trace_, "sim: power %s\n", powered_ ? "on" : "off");
}

// Returns on 'q', on a failed poll or on a read error other than those passed over below. A closed
// line does not end it: the loop goes on listening to the control pipe.
void Sim::serve() {
  // The wire's pace is kept by timed waits: the default 50 us of slack on each
  // would add to every byte's time.
  if (wire_on_) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    bool closing;
    SimBytes out;
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing = close_requested_ && wire_.to_host.empty();  // what was sent before the close lands first
      out.swap(outgoing_);
    }
    write_line(out);
    wire_pump();
    if (closing) {
      if (master_ >= 0) wait_host_drained();
      close_line_now();
    }

    pollfd fds[3] = {{control_[0], POLLIN, 0}, {master_, POLLIN, 0}, {-1, POLLIN, 0}};
    // Remembers whether the master was open when the poll began. poll skips negative descriptors,
    // so unused entries do no harm.
    int n = master_ >= 0 ? 2 : 1;
    timespec timeout;
    bool timed = wire_timeout(&timeout) != 0;
    // A power line's edges wake the loop; a value file is looked at often.
    const int power_fd = power_line_ ? power_line_->event_fd() : -1;
    if (power_fd >= 0) fds[2].fd = power_fd;
    if (power_line_ && power_fd < 0) {
      const timespec look = {0, kSimPowerPollMs * 1000000L};
      // Shortens the wait only if the next byte on the wire is due later than the next look at the
      // power.
      if (!timed || timeout.tv_sec > 0 || timeout.tv_nsec > look.tv_nsec) timeout = look;
      timed = true;
    }
    if (ppoll(fds, 3, timed ? &timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Before the input is read, so that bytes are judged by the power as it is now.
    check_power();
    if (fds[0].revents & POLLIN) {
      char what[64];
      ssize_t r = read(control_[0], what, sizeof what);
      // One read may gather several pokes, so 'q' is searched for anywhere in them.
      if (r > 0 && memchr(what, 'q', static_cast<size_t>(r))) return;
    }
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buffer[4096];
      ssize_t r = read(master_, buffer, sizeof buffer);
      if (r > 0) wire_receive(buffer, static_cast<size_t>(r));
      else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) return;
    }
  }
}
