// SPDX-License-Identifier: Apache-2.0
// tarnwick-hcid: answers the "KolvaBTHci" driver methods over the unix:
// framing and bridges pipe 0 and pipe 5 to an H4 line.
//
// It registers itself by writing a registry file that names its socket once
// it listens, and removes the file and the socket however it ends (SIGTERM,
// SIGINT, a lost line, an exception or a fatal signal), as long as they are
// still the ones it made. One driver serves a socket: a lock beside it is held
// for the life of the process.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "hcid.h"
#include "platform/driver_pipes.h"
#include "platform/registry.h"

namespace {

// A single poll loop moves data both ways between one client and the controller line. Client bytes
// collect in a frame reader, become requests, and pass through serve_request, where write packets
// go straight to the line. Line bytes are split into events and queued in Driver until a read
// takes them; a read that finds the queue empty is parked and answered when an event arrives.
// Driver holds all of this session state, and events flow only between the Open and Close
// selectors. Startup claims the socket, opens the line, listens and then registers; the ending
// undoes the registration first.
constexpr const char *kDefaultSocket = "/run/tarnwick/kolvabt-hci.sock";
constexpr const char *kDefaultEntryFile = "50-kolvabt-hci.json";
constexpr const char *kRegistryDir = TARNWICK_CONFIG_DIR "/registry";
constexpr uint32_t kDefaultSpeed = 115200;
// Events kept for a read to come; a host that stops reading loses the oldest.
constexpr size_t kEventQueueLimit = 256;

// on_signal writes to the second end and serve polls the first. A signal that lands before serve
// starts is kept as a byte in the pipe, so the first poll still sees it.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 's';
  ssize_t ignored = write(signal_pipe[1], &c, 1);
  (void)ignored;
}

struct Settings {
  std::string line;
  uint32_t speed = kDefaultSpeed;
  std::string socket = kDefaultSocket;
  std::string entry_file = kDefaultEntryFile;
};

// Each value is also the option's short letter, so the long and the short form reach the same case
// in parse_settings.
enum OptionId { kLine = 'l', kSpeed = 's', kSocket = 'S', kEntry = 'e', kHelp = 'h' };

struct OptionRow {
  option long_option;
  const char *argument;
  const char *help;
};

const OptionRow kOptions[] = {
    {{"line", required_argument, nullptr, kLine}, "PATH", "the controller's H4 line: a terminal or a Unix socket"},
    {{"speed", required_argument, nullptr, kSpeed}, "N", "bit rate of a terminal line (115200 unless given)"},
    {{"socket", required_argument, nullptr, kSocket}, "PATH",
     "where to listen, under TARNWICK_ROOT (/run/tarnwick/kolvabt-hci.sock unless given)"},
    {{"entry", required_argument, nullptr, kEntry}, "NAME",
     "registry file naming the driver (50-kolvabt-hci.json unless given)"},
    {{"help", no_argument, nullptr, kHelp}, nullptr, "this text"},
};

void usage(FILE *to) {
  fputs("usage: tarnwick-hcid --line PATH [options]\n"
        "Serves the KolvaBTHci driver methods and bridges them to an H4 line.\n",
        to);
  for (const OptionRow &row : kOptions) {
    std::string left = std::string("--") + row.long_option.name;
    if (row.argument) left += std::string(" ") + row.argument;
    fprintf(to, "  %-24s %s\n", left.c_str(), row.help);
  }
}

// Returns false after printing the reason or the usage, and main then exits with 2. Help exits
// with 0 from inside.
bool parse_settings(int argc, char **argv, Settings *s) {
  // The additional element stays all zero because getopt_long needs a zeroed row to find the end
  // of the table.
  option long_options[std::size(kOptions) + 1] = {};
  for (size_t i = 0; i < std::size(kOptions); i++) long_options[i] = kOptions[i].long_option;
  int id;
  while ((id = getopt_long(argc, argv, "+l:s:S:e:h", long_options, nullptr)) != -1) {
    switch (id) {
      case kLine: s->line = optarg; break;
      case kSpeed: {
        char *end = nullptr;
        errno = 0;
        // Base 0 also takes hex and octal, so 0x1C200 is 115200. The checks refuse an empty
        // number, trailing text, zero, and values that don't fit the 32-bit field.
        unsigned long v = strtoul(optarg, &end, 0);
        if (errno || end == optarg || *end || v == 0 || v > 0xFFFFFFFFul) {
          fprintf(stderr, "tarnwick-hcid: bad speed %s\n", optarg);
          return false;
        }
        s->speed = static_cast<uint32_t>(v);
        break;
      }
      case kSocket: s->socket = optarg; break;
      case kEntry: s->entry_file = optarg; break;
      case kHelp: usage(stdout); exit(0);
      default: usage(stderr); return false;
    }
  }
  // The leading + in the option string stops parsing at the first plain word, so optind < argc
  // here means leftover arguments. The entry name may hold no slash, since main appends it to the
  // registry directory.
  if (s->line.empty() || optind < argc || s->socket.empty() || s->socket[0] != '/' ||
      s->entry_file.find('/') != std::string::npos || s->entry_file.empty()) {
    usage(stderr);
    return false;
  }
  return true;
}

// ---- The driver's state ----

struct Driver {
  int line = -1;
  // -1 while no client is connected; serve then polls the listener instead.
  int client = -1;
  // Set by the Open selector, not by the open frame that starts a connection. Line bytes that
  // arrive while it is false are read and discarded.
  bool opened = false;
  uint8_t event_sequence = 0;  // kept for the life of the process
  FrameReader frames;
  LineEvents splitter;
  std::deque<Bytes> events;
  // While this is true, pending holds a read already checked by serve_request, and serve_client
  // takes no further frame.
  bool read_pending = false;
  Request pending;
};

// Loops because send may take only part: if 4 of 10 bytes go out, the next call starts at offset
// 4. MSG_NOSIGNAL turns a vanished client into a false return instead of a SIGPIPE.
bool send_all(int fd, const Bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Uses write rather than send because the line may be a terminal, where send doesn't work. False
// means the line is lost.
bool write_line(int fd, const uint8_t *bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

size_t descriptor_count(const Request &r) { return r.structure.size() / kPipeDescriptorSize; }

// The call's one segment in the given direction, or null.
CallSegment *segment_of(Request &r, bool to_driver) {
  if (r.segments.size() != 1 || r.segments[0].to_driver != to_driver) return nullptr;
  return &r.segments[0];
}

// descriptor_count rounds down, so the remainder is checked here to refuse a partial descriptor.
// There must be at least one descriptor and room for a result for each.
bool pipe_call_shape(const Request &r) {
  size_t n = descriptor_count(r);
  return n > 0 && r.structure.size() % kPipeDescriptorSize == 0 && r.structure_output_capacity >= n * kPipeResultSize;
}

// Selector 2: every pipe-0 packet goes onto the line. False when the line is lost.
bool write_pipes(Driver &d, Request &r, Reply *reply) {
  CallSegment *segment = segment_of(r, true);
  if (!pipe_call_shape(r) || !segment) {
    reply->code = kDriverBadArgument;
    return true;
  }
  // Once a write fails, later well-formed packets get an I/O error without touching the line,
  // while malformed ones still get a bad argument.
  bool line_ok = true;
  reply->structure.assign(descriptor_count(r) * kPipeResultSize, 0);
  for (size_t i = 0; i < descriptor_count(r); i++) {
    PipeDescriptor desc = pipe_descriptor_get(r.structure.data() + i * kPipeDescriptorSize);
    PipeResult result{kDriverSuccess, 1};
    const Bytes &bytes = segment->bytes;
    // The address is compared with the size before the subtraction, because the sizes are
    // unsigned: with 10 bytes and address 12, the difference would wrap to a huge number and pass.
    if (desc.pipe != kPipeHostToController || desc.packets != 1 || desc.address > bytes.size() ||
        bytes.size() - desc.address < kPipePacketHeader) {
      result = {kDriverBadArgument, 0};
    } else {
      const uint8_t *packet = bytes.data() + desc.address;
      // The length is little-endian: bytes 0x04 0x01 give 4 + 256 = 260. It counts the payload
      // after the header, and only that payload goes onto the line.
      size_t length = static_cast<size_t>(packet[0] | packet[1] << 8);
      if (length == 0 || length > bytes.size() - desc.address - kPipePacketHeader) result = {kDriverBadArgument, 0};
      else if (!line_ok || !write_line(d.line, packet + kPipePacketHeader, length)) result = {kDriverIoError, 0}, line_ok = false;
    }
    pipe_result_put(reply->structure.data() + i * kPipeResultSize, result);
  }
  return line_ok;
}

// Selector 3 with events queued: fills each pipe-5 slot with one event.
Reply read_pipes(Driver &d, Request &r) {
  Reply reply;
  // Not checked for null: serve_request accepts a read only with exactly one segment towards the
  // caller, and a parked read has passed the same test.
  CallSegment *segment = segment_of(r, false);
  reply.structure.assign(descriptor_count(r) * kPipeResultSize, 0);
  reply.with_segments = true;
  Bytes out(segment->length, 0);
  size_t used = 0;
  for (size_t i = 0; i < descriptor_count(r); i++) {
    PipeDescriptor desc = pipe_descriptor_get(r.structure.data() + i * kPipeDescriptorSize);
    PipeResult result{kDriverSuccess, 1};
    if (desc.pipe != kPipeEvents || desc.address > out.size() || out.size() - desc.address < kPipePacketHeader) {
      result = {kDriverBadArgument, 0};
    } else if (d.events.empty()) {
      // An earlier slot may have taken the last event. The remaining slots succeed with a count of
      // zero.
      result = {kDriverSuccess, 0};
    } else if (d.events.front().size() > out.size() - desc.address - kPipePacketHeader) {
      // The event stays at the front of the queue, so a later slot or read with more room can
      // still take it.
      result = {kDriverNoSpace, 0};
    } else {
      const Bytes &event = d.events.front();
      // The sequence number wraps from 255 to 0, and advances only when an event is really handed
      // over.
      pipe_packet_header_put(out.data() + desc.address, static_cast<uint16_t>(event.size()), d.event_sequence++);
      memcpy(out.data() + desc.address + kPipePacketHeader, event.data(), event.size());
      // Slots may come in any order, so the furthest end is kept: after a slot at 512, one at 0
      // with a short event leaves it unchanged. The reply is then cut to that length.
      used = std::max(used, desc.address + kPipePacketHeader + event.size());
      d.events.pop_front();
    }
    pipe_result_put(reply.structure.data() + i * kPipeResultSize, result);
  }
  out.resize(used);
  reply.segments.push_back(out);
  return reply;
}

// Nothing of one session reaches the next: neither its events nor a packet
// the controller had begun.
void forget_events(Driver &d) {
  d.events.clear();
  d.splitter.clear();
}

// Answers one request; a read with nothing queued waits. False: line lost.
bool serve_request(Driver &d, Request &r, bool *answered, Reply *reply, bool *open_reply) {
  *answered = true;
  *open_reply = r.kind == kFrameOpen;
  // An open frame only gets a result code, in its own encoding; it leaves the session closed until
  // the Open selector comes.
  if (r.kind == kFrameOpen) {
    reply->code = r.open_type == 0 ? kDriverSuccess : kDriverBadArgument;
    return true;
  }
  switch (r.selector) {
    case kKolvaBTHciOpen:
      d.opened = true;
      forget_events(d);
      return true;
    case kKolvaBTHciClose:
      d.opened = false;
      forget_events(d);
      return true;
    case kKolvaBTHciWrite:
      if (!d.opened) {
        reply->code = kDriverNotOpen;
        return true;
      }
      return write_pipes(d, r, reply);
    case kKolvaBTHciRead:
      // The shape is tested before the queue, so a malformed read fails at once and is never
      // parked.
      if (!d.opened) reply->code = kDriverNotOpen;
      else if (!pipe_call_shape(r) || !segment_of(r, false)) reply->code = kDriverBadArgument;
      else if (d.events.empty()) *answered = false;
      else *reply = read_pipes(d, r);
      return true;
    default:
      reply->code = kDriverBadArgument;
      return true;
  }
}

// Also resets the parked read and any half-received request, so that the next client doesn't
// inherit them. The event sequence is left as it is.
void drop_client(Driver &d) {
  if (d.client >= 0) close(d.client);
  d.client = -1;
  d.opened = false;
  d.read_pending = false;
  d.frames = FrameReader();
  forget_events(d);
}

// Serves what the client sent. False when the line is lost.
bool serve_client(Driver &d) {
  Request r;
  while (!d.read_pending && d.client >= 0) {
    int got = d.frames.next(&r);
    if (got == 0) return true;
    if (got < 0) {
      fputs("tarnwick-hcid: malformed request; dropping the client\n", stderr);
      drop_client(d);
      return true;
    }
    bool answered, open_reply;
    Reply reply;
    bool line_ok = serve_request(d, r, &answered, &reply, &open_reply);
    if (!answered) {
      d.read_pending = true;
      d.pending = std::move(r);
      return line_ok;
    }
    // The reply goes out before a lost line ends the loop, so the client still learns which
    // packets failed. If sending fails, drop_client sets the client to -1 and the loop condition
    // stops.
    if (!send_all(d.client, open_reply ? encode_open_reply(reply.code) : encode_call_reply(reply))) drop_client(d);
    if (!line_ok) return false;
  }
  return true;
}

// Called after new events are queued. The flag is cleared before sending, since this read is used
// up whether or not the reply gets through.
void answer_pending_read(Driver &d) {
  if (!d.read_pending || d.events.empty()) return;
  d.read_pending = false;
  if (!send_all(d.client, encode_call_reply(read_pipes(d, d.pending)))) drop_client(d);
}

// ---- Registration ----

// The files to remove however the driver ends; a fatal signal's handler
// reads them (each is whole before its directory is set).
HcidOwnFile own_entry;
HcidOwnFile own_socket;

// The entry goes first, so the registry doesn't name a socket that has already been removed.
void unregister() {
  hcid_remove_own(own_entry);
  hcid_remove_own(own_socket);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The earlier actions, at the same index as in kFatalSignals, for on_fatal_signal to put back.
struct sigaction fatal_before[std::size(kFatalSignals)];

// Unregisters, then lets the signal end the process as it would have.
void on_fatal_signal(int signal_number) {
  unregister();
  for (size_t i = 0; i < std::size(kFatalSignals); i++)
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &fatal_before[i], nullptr);
  // The signal is blocked while its own handler runs, so this one is delivered on return, when the
  // restored action takes it.
  raise(signal_number);
}

void unregister_on_fatal_signals() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); i++) sigaction(kFatalSignals[i], &action, &fatal_before[i]);
}

// ---- The loop ----

enum class End { Signal, LineLost, Fault };

End serve(Driver &d, int listener) {
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[4] = {{signal_pipe[0], POLLIN, 0}, {d.line, POLLIN, 0}, {listener, POLLIN, 0}, {d.client, POLLIN, 0}};
    nfds_t n = d.client >= 0 ? 4 : 3;
    // poll ignores a negative descriptor and reports nothing for it, so further connections wait
    // in the listener's backlog until the client is dropped.
    if (d.client >= 0) fds[2].fd = -1;  // one client at a time
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return End::Signal;
    }
    if (fds[0].revents) return End::Signal;
    if (fds[1].revents) {
      ssize_t got = read(d.line, buffer, sizeof buffer);
      // Going back to poll loses nothing, because it reports again whatever is still unread.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return End::LineLost;
      // The read happens even with no session open; otherwise the unread bytes would make every
      // poll return at once.
      if (d.opened) {
        d.splitter.feed(buffer, static_cast<size_t>(got), &d.events);
        while (d.events.size() > kEventQueueLimit) d.events.pop_front();
        answer_pending_read(d);
      }
    }
    // A failed accept gives -1, which is the same as having no client. A new client is first read
    // on the next round, since n was set before it was accepted.
    if (fds[2].revents & POLLIN) d.client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (n == 4 && fds[3].revents) {
      ssize_t got = read(d.client, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        drop_client(d);
        continue;
      }
      d.frames.feed(buffer, static_cast<size_t>(got));
      if (!serve_client(d)) return End::LineLost;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  Settings settings;
  if (!parse_settings(argc, argv, &settings)) return 2;
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return 1;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGHUP, on_signal);
  // write_line has no flag like MSG_NOSIGNAL, so a line that is a closed Unix socket would
  // otherwise kill the process instead of returning an error.
  signal(SIGPIPE, SIG_IGN);

  std::string socket_path = root_path(settings.socket);
  std::string entry = root_path(kRegistryDir) + "/" + settings.entry_file;
  if (std::string problem = hcid_socket_path_problem(socket_path); !problem.empty()) {
    fprintf(stderr, "tarnwick-hcid: %s\n", problem.c_str());
    return 1;
  }
  // Before the line is touched: a second driver leaves the first's line alone.
  std::string socket_name;
  int socket_dir = hcid_claim_socket(socket_path, &socket_name);
  if (socket_dir < 0) return 1;

  Driver driver;
  driver.line = line_open(settings.line, settings.speed);
  if (driver.line < 0) return 1;
  // Installed before the socket and the entry are made, so a crash at any point after that still
  // removes them.
  unregister_on_fatal_signals();
  int listener = hcid_listen(socket_dir, socket_name, socket_path, &own_socket);
  if (listener < 0) return 1;
  // Receives the socket path as given in the settings, while the listener uses the one that
  // root_path produced.
  if (!hcid_register(entry, settings.socket, &own_entry)) {
    unregister();
    return 1;
  }
  fprintf(stderr, "tarnwick-hcid: serving %s as %s on %s\n", settings.line.c_str(), kKolvaBTHciService,
          socket_path.c_str());

  End end;
  // An exception from the loop, such as a failed allocation, is caught here so that the cleanup
  // below still runs.
  try {
    end = serve(driver, listener);
  } catch (const std::exception &e) {
    fprintf(stderr, "tarnwick-hcid: %s; giving up\n", e.what());
    end = End::Fault;
  }

  unregister();
  drop_client(driver);
  close(listener);
  close(driver.line);
  if (end == End::LineLost) {
    fprintf(stderr, "tarnwick-hcid: lost the line %s\n", settings.line.c_str());
    return 1;
  }
  // A stop by signal exits with 0; a fault or a lost line exits with 1.
  return end == End::Fault ? 1 : 0;
}
