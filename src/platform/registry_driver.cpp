// SPDX-License-Identifier: Apache-2.0
// Driver connections: the endpoint an entry names, and the unix: framing
// (docs/drivers.md).
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/deadline.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"

namespace {

// Opens the connection that an entry's endpoint text names and carries method calls over it.
// registry_driver_open picks an opener by prefix, and later calls and the close go through the
// connection's ops table. For a unix: driver a call is checked, encoded, sent as a length-prefixed
// frame, and its reply is validated in full before results are stored. Replies carry no number and
// are matched by order alone, so calls on a connection must not overlap, and a stream that fails
// or loses step is marked broken and refuses further calls. The reply limit is one value shared by
// the unix: connections.
struct ReturnName {
  uint32_t code;
  const char *name;
};

// A code added to DriverReturn needs a row here, or driver_return_name shows it as "UNKNOWN".
constexpr ReturnName kReturnNames[] = {
    {kDriverSuccess, "kDriverSuccess"},       {kDriverError, "kDriverError"},
    {kDriverNoMemory, "kDriverNoMemory"},     {kDriverBadArgument, "kDriverBadArgument"},
    {kDriverIoError, "kDriverIoError"},       {kDriverNotOpen, "kDriverNotOpen"},
    {kDriverNotReadable, "kDriverNotReadable"}, {kDriverNotWritable, "kDriverNotWritable"},
    {kDriverOffline, "kDriverOffline"},       {kDriverNoSpace, "kDriverNoSpace"},
    {kDriverDeviceError, "kDriverDeviceError"}, {kDriverAborted, "kDriverAborted"},
    {kDriverNotFound, "kDriverNotFound"},
};

// Message kinds at the start of a request body.
constexpr uint32_t kFrameOpen = 1;
constexpr uint32_t kFrameCall = 2;
// A frame body never exceeds this; a longer length means a broken stream.
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

// How long a reply may take where a call names no bound (0: as long as it takes).
uint64_t reply_limit_ms = 0;

// Numbers go out in little-endian order whatever the machine's own order is.
void put32(std::vector<uint8_t> *out, uint32_t v) { append_le32(out, v); }
void put64(std::vector<uint8_t> *out, uint64_t v) { append_le64(out, v); }

// Bounded reader over one received frame body.
struct Reader {
  const uint8_t *data;
  size_t length;
  // Does not exceed length, so length - offset in the checks below cannot wrap. A read that fails
  // leaves offset and the output as they were.
  size_t offset = 0;
  bool u32(uint32_t *v) {
    if (length - offset < 4) return false;
    *v = get_le32(data + offset);
    offset += 4;
    return true;
  }
  bool u64(uint64_t *v) {
    if (length - offset < 8) return false;
    *v = get_le64(data + offset);
    offset += 8;
    return true;
  }
  bool bytes(uint8_t *out, size_t n) {
    if (length - offset < n) return false;
    // out may be null when n is 0, as for a call without structure output, and memcpy must not be
    // given a null pointer even for no bytes.
    if (n) memcpy(out, data + offset, n);
    offset += n;
    return true;
  }
};

bool write_all(int fd, const uint8_t *data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
    // process. send may take part of the data, hence the loop.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// False with errno set, or errno 0 when the peer closed the stream; errno
// ETIMEDOUT when deadline_ms (0: none) passed first.
bool read_all(int fd, uint8_t *data, size_t length, uint64_t deadline_ms) {
  // A length of 0 succeeds without touching the socket, which is how an empty frame body is read.
  while (length > 0) {
    // deadline_ms is a point in time, not a span, so a peer that sends one byte at a time does not
    // extend the wait.
    if (deadline_ms != 0 && wait_readable(fd, deadline_ms) < 1) return false;
    ssize_t n = read(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    // read leaves errno alone at the end of the stream. Clearing it keeps an old value from being
    // reported as the cause.
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Returns the code so that callers can log, mark and return in one step. The descriptor stays open
// until the connection is closed; unix_call just refuses to use it.
uint32_t broken(DriverConnection *c, const char *what) {
  c->broken = true;
  log_message(c->log_category, LogLevel::Error, "Driver %s: %s", c->endpoint.c_str(), what);
  return kDriverIoError;
}

uint32_t send_frame(DriverConnection *c, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 4);
  // The prefix counts the body without itself: the 8-byte open request goes out as 12 bytes,
  // starting 08 00 00 00. unix_call keeps call bodies within kMaxFrameBytes, so the size fits in
  // 32 bits.
  put32(&frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  // Part of the frame may be out already, and the peer would take what follows as its rest, so the
  // connection cannot be used again.
  if (!write_all(c->fd, frame.data(), frame.size())) {
    std::string what = std::string("cannot send: ") + strerror(errno);
    return broken(c, what.c_str());
  }
  return kDriverSuccess;
}

// A reply that came too late would be taken as the next call's, so the
// stream is given up like one that lost its framing.
uint32_t receive_failed(DriverConnection *c, uint64_t bound_ms, bool *timed_out) {
  // Reads the errno that read_all left, so nothing may run between the two. Without a bound there
  // was no deadline to miss, and ETIMEDOUT is reported as an ordinary receive error.
  if (errno == ETIMEDOUT && bound_ms != 0) {
    if (timed_out) *timed_out = true;
    std::string what = "no reply within " + std::to_string(bound_ms) + " ms";
    return broken(c, what.c_str());
  }
  std::string what = errno ? std::string("cannot receive: ") + strerror(errno) : "driver closed the connection";
  return broken(c, what.c_str());
}

// The reply frame, held to bound_ms (0: as long as it takes).
uint32_t receive_frame(DriverConnection *c, std::vector<uint8_t> *body, uint64_t bound_ms,
                       bool *timed_out = nullptr) {
  // One deadline covers both prefix and body: with a bound of 500 ms, a prefix that arrives after
  // 400 leaves 100 for the rest.
  uint64_t deadline_ms = deadline_after_ms(bound_ms);
  uint8_t prefix[4];
  if (!read_all(c->fd, prefix, sizeof prefix, deadline_ms)) return receive_failed(c, bound_ms, timed_out);
  uint32_t length = get_le32(prefix);
  // Checked before the resize, since a garbled prefix could ask for nearly 4 GiB.
  if (length > kMaxFrameBytes) return broken(c, "reply longer than the frame limit");
  body->resize(length);
  if (!read_all(c->fd, body->data(), length, deadline_ms)) return receive_failed(c, bound_ms, timed_out);
  return kDriverSuccess;
}

size_t count_from_driver(const DriverCall *call) {
  size_t n = 0;
  for (size_t i = 0; i < call->segment_count; i++)
    if (call->segments[i].direction == DriverSegmentDirection::FromDriver) n++;
  return n;
}

// Body layout: seven 32-bit fields (28 bytes), the scalars at 8 bytes each, the structure input,
// then for each segment a direction byte, a 32-bit length and any ToDriver data. One scalar, 3
// structure bytes and a ToDriver segment of 4 bytes make 28 + 8 + 3 + 5 + 4 = 48.
std::vector<uint8_t> encode_call(uint32_t selector, const DriverCall *call) {
  uint32_t scalar_capacity = call->scalar_output_count ? *call->scalar_output_count : 0;
  size_t structure_capacity = call->structure_output_length ? *call->structure_output_length : 0;
  std::vector<uint8_t> body;
  put32(&body, kFrameCall);
  put32(&body, selector);
  put32(&body, call->scalar_input_count);
  put32(&body, static_cast<uint32_t>(call->structure_input_length));
  put32(&body, scalar_capacity);
  put32(&body, static_cast<uint32_t>(structure_capacity));
  put32(&body, static_cast<uint32_t>(call->segment_count));
  for (uint32_t i = 0; i < call->scalar_input_count; i++) put64(&body, call->scalar_input[i]);
  if (call->structure_input_length)
    body.insert(body.end(), call->structure_input, call->structure_input + call->structure_input_length);
  for (size_t i = 0; i < call->segment_count; i++) {
    const DriverSegment &s = call->segments[i];
    body.push_back(static_cast<uint8_t>(s.direction));
    put32(&body, s.length);
    // A FromDriver segment sends its length alone, telling the driver how much room there is.
    if (s.direction == DriverSegmentDirection::ToDriver && s.length) body.insert(body.end(), s.data, s.data + s.length);
  }
  return body;
}

// Checks the whole reply against the call before anything is stored.
const char *check_reply(const std::vector<uint8_t> &body, const DriverCall *call) {
  Reader r{body.data(), body.size()};
  uint32_t code = 0, scalars = 0, structure = 0, segments = 0;
  // The four leading fields make 16 bytes, the shortest reply accepted. The code itself is not
  // judged here, so a reply that reports a failure must have the same layout.
  if (!r.u32(&code) || !r.u32(&scalars) || !r.u32(&structure) || !r.u32(&segments)) return "reply too short";
  if (scalars > (call->scalar_output_count ? *call->scalar_output_count : 0)) return "more scalars than asked for";
  if (structure > (call->structure_output_length ? *call->structure_output_length : 0))
    return "structure output larger than asked for";
  // A driver returns either no segments or one for each FromDriver segment of the call. With two
  // of them, 0 and 2 are accepted and 1 is not, as it would be unclear which one came back.
  if (segments != 0 && segments != count_from_driver(call)) return "wrong number of returned segments";
  uint64_t scalar;
  for (uint32_t i = 0; i < scalars; i++)
    if (!r.u64(&scalar)) return "reply too short";
  // Compares with what is left instead of adding to the offset, so a large length cannot overflow
  // the sum.
  if (body.size() - r.offset < structure) return "reply too short";
  r.offset += structure;
  for (size_t i = 0; segments && i < call->segment_count; i++) {
    if (call->segments[i].direction != DriverSegmentDirection::FromDriver) continue;
    uint32_t length = 0;
    if (!r.u32(&length)) return "reply too short";
    if (length > call->segments[i].length) return "segment longer than its buffer";
    if (body.size() - r.offset < length) return "reply too short";
    r.offset += length;
  }
  // Leftover bytes mean the two sides disagree about the layout, so the values read so far are not
  // trusted either.
  if (r.offset != body.size()) return "bytes after the end of the reply";
  return nullptr;
}

// Call after check_reply has accepted the same body: the results of the reads are ignored here,
// and the counts are known to fit the caller's buffers.
uint32_t store_reply(const std::vector<uint8_t> &body, DriverCall *call) {
  Reader r{body.data(), body.size()};
  uint32_t code = 0, scalars = 0, structure = 0, segments = 0;
  r.u32(&code);
  r.u32(&scalars);
  r.u32(&structure);
  r.u32(&segments);
  // scalar_output is not null when scalars is above 0: the count is within the capacity given, and
  // unix_call refuses a capacity without a buffer.
  for (uint32_t i = 0; i < scalars; i++) r.u64(&call->scalar_output[i]);
  if (call->scalar_output_count) *call->scalar_output_count = scalars;
  r.bytes(call->structure_output, structure);
  if (call->structure_output_length) *call->structure_output_length = structure;
  for (size_t i = 0; i < call->segment_count; i++) {
    DriverSegment &s = call->segments[i];
    // Reset for each segment, ToDriver ones too, so that a segment array used again does not show
    // the count of an earlier call.
    s.transferred = 0;
    if (!segments || s.direction != DriverSegmentDirection::FromDriver) continue;
    uint32_t length = 0;
    r.u32(&length);
    r.bytes(s.data, length);
    s.transferred = length;
  }
  // The driver's own code becomes the result of the call. A failure code here leaves the
  // connection usable, unlike one that comes from broken.
  return code;
}

uint32_t unix_call(DriverConnection *c, uint32_t selector, DriverCall *call) {
  // Cleared first, since a caller may reuse the structure after a call that timed out.
  call->timed_out = false;
  if (c->broken) return kDriverIoError;
  // The argument checks and the size check come before the first byte is sent, so
  // kDriverBadArgument from them leaves the stream in step and the connection usable.
  for (size_t i = 0; i < call->segment_count; i++)
    if (call->segments[i].length && !call->segments[i].data) return kDriverBadArgument;
  if ((call->scalar_input_count && !call->scalar_input) ||
      (call->structure_input_length && !call->structure_input) ||
      (call->scalar_output_count && *call->scalar_output_count && !call->scalar_output) ||
      (call->structure_output_length && *call->structure_output_length && !call->structure_output))
    return kDriverBadArgument;
  std::vector<uint8_t> body = encode_call(selector, call);
  if (body.size() > kMaxFrameBytes) return kDriverBadArgument;
  uint32_t code = send_frame(c, body);
  if (code != kDriverSuccess) return code;
  std::vector<uint8_t> reply;
  // The call's own bound goes before the general limit. If both are 0, the wait has no end.
  uint64_t bound_ms = call->reply_bound_ms ? call->reply_bound_ms : reply_limit_ms;
  code = receive_frame(c, &reply, bound_ms, &call->timed_out);
  if (code != kDriverSuccess) return code;
  // Nothing has been stored yet at this point, so a malformed reply leaves the caller's outputs
  // and counts as they were.
  if (const char *problem = check_reply(reply, call)) {
    std::string what = std::string("malformed reply to selector ") + std::to_string(selector) + ": " + problem;
    return broken(c, what.c_str());
  }
  return store_reply(reply, call);
}

// Gives back the descriptor alone; registry_driver_close deletes the connection afterwards.
void unix_close(DriverConnection *c) { close(c->fd); }

constexpr DriverConnection::Ops kUnixOps = {unix_call, unix_close};

// ENOENT means there is no socket at the path. ECONNREFUSED means the socket file is there but
// nobody listens on it, so the driver is known but not running.
uint32_t connect_error_code(int error) {
  if (error == ENOENT) return kDriverNotFound;
  if (error == ECONNREFUSED) return kDriverOffline;
  return kDriverError;
}

// "mgmt:<N>" and "hci-user:<N>" with N a controller index (0xFFFF means no controller).
bool parse_index(const std::string &digits, uint16_t *index) {
  // Five digits give at most 99999, so the sum cannot overflow 32 bits before the range check.
  // "65534" is the highest index taken; "65535" and "70000" are refused.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value >= 0xFFFF) return false;
  *index = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

const char *driver_return_name(uint32_t code) {
  for (const ReturnName &row : kReturnNames)
    if (row.code == code) return row.name;
  return "UNKNOWN";
}

// endpoint is used for messages and path for connecting. connection is written on success alone.
uint32_t driver_open_unix(const std::string &endpoint, const std::string &path, uint32_t type,
                          const char *log_category, DriverConnection **connection) {
  std::string where = root_path(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the terminating NUL needs the last byte: with Linux's
  // 108-byte sun_path, 107 bytes is the longest path.
  if (where.size() >= sizeof address.sun_path) {
    log_message(log_category, LogLevel::Error, "Driver %s: socket path %s is too long", endpoint.c_str(),
                log_printable(where).c_str());
    return kDriverBadArgument;
  }
  memcpy(address.sun_path, where.c_str(), where.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message(log_category, LogLevel::Error, "Driver %s: cannot create a socket: %s", endpoint.c_str(),
                strerror(errno));
    return kDriverNoMemory;
  }
  while (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // Saved because the logging and the close may change errno before the code is chosen.
    int error = errno;
    log_message(log_category, LogLevel::Error, "Driver %s: cannot connect to %s: %s", endpoint.c_str(),
                log_printable(where).c_str(), strerror(error));
    close(fd);
    return connect_error_code(error);
  }

  // From here c refers to fd, but closing it is still up to this function: each failure path below
  // has to close fd and delete c itself.
  DriverConnection *c = driver_connection_new(&kUnixOps, fd, endpoint, 0, log_category);
  if (!c) {
    close(fd);
    return kDriverNoMemory;
  }
  std::vector<uint8_t> body;
  put32(&body, kFrameOpen);
  put32(&body, type);
  std::vector<uint8_t> reply;
  uint32_t code = send_frame(c, body);
  // An open has no DriverCall to name a bound, so the general limit applies to it.
  if (code == kDriverSuccess) code = receive_frame(c, &reply, reply_limit_ms);
  if (code == kDriverSuccess) {
    Reader r{reply.data(), reply.size()};
    // The whole reply is one 32-bit code, read straight into code. A longer or shorter one is
    // malformed; otherwise the driver's refusal, if it gives one, is returned below.
    if (!r.u32(&code) || reply.size() != 4) code = broken(c, "malformed reply to the open");
  }
  if (code != kDriverSuccess) {
    close(fd);
    delete c;
    return code;
  }
  *connection = c;
  return kDriverSuccess;
}

uint32_t registry_driver_open(const RegistryEntry *entry, uint32_t type, DriverConnection **connection,
                              const char *log_category) {
  if (!entry || !connection) return kDriverBadArgument;
  const registry_detail::Node &node = entry->tree->nodes[entry->index];
  const std::string &endpoint = node.driver;
  // The endpoint names the connection in every log line; the registry file's text may hold any byte.
  const std::string shown = log_printable(endpoint);
  if (endpoint.empty()) {
    log_message(log_category, LogLevel::Error, "Registry entry %s names no driver", log_printable(node.name).c_str());
    return kDriverNotFound;
  }
  // The slash is part of the prefix tested, so a relative path is not accepted. Cutting 5
  // characters keeps it: "unix:/run/x.sock" gives "/run/x.sock", which driver_open_unix then puts
  // under the root.
  if (endpoint.rfind("unix:/", 0) == 0)
    return driver_open_unix(shown, endpoint.substr(5), type, log_category, connection);
  uint16_t index;
  // A bad index makes the condition false, so "mgmt:65535" or "mgmt:x" ends at the message for
  // endpoints that are not understood.
  if (endpoint.rfind("mgmt:", 0) == 0 && parse_index(endpoint.substr(5), &index))
    return driver_open_mgmt(shown, index, type, log_category, connection);
  if (endpoint.rfind("hci-user:", 0) == 0 && parse_index(endpoint.substr(9), &index))
    return driver_open_hci_user(shown, index, type, connection);
  log_message(log_category, LogLevel::Error, "Registry entry %s: driver endpoint \"%s\" is not understood",
              log_printable(node.name).c_str(), shown.c_str());
  return kDriverBadArgument;
}

// Read at each call, so a new value also holds for connections already open, from their next call
// on.
void registry_driver_set_reply_limit_ms(uint64_t milliseconds) { reply_limit_ms = milliseconds; }

uint32_t registry_driver_call(DriverConnection *connection, uint32_t selector, DriverCall *call) {
  if (!connection) return kDriverNotOpen;
  // An empty call stands in for null, so the ops functions are always handed a call to read and
  // write.
  DriverCall none;
  return connection->ops->call(connection, selector, call ? call : &none);
}

void registry_driver_close(DriverConnection *connection) {
  if (!connection) return;
  // The order matters: the close function still reads the connection, for instance its descriptor.
  // The pointer must not be used after this returns.
  connection->ops->close(connection);
  delete connection;
}
