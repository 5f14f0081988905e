// SPDX-License-Identifier: Apache-2.0
#include "platform/registry_hci_user.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/deadline.h"
#include "base/log.h"
#include "platform/driver_pipes.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"

namespace {

// From the kernel's documented socket interface.
constexpr int kAfBluetooth = 31;
constexpr int kBtprotoHci = 1;
constexpr uint16_t kHciChannelUser = 1;
constexpr unsigned long kHciDevDown = 0x400448CA;  // _IOW('H', 202, int)

constexpr uint8_t kH4Event = 0x04;
// One read of the channel takes one packet; ACL packets may be this long.
constexpr size_t kChannelPacketMax = 4 + 65535;

struct HciSocketAddress {
  sa_family_t family;
  uint16_t device;
  uint16_t channel;
};

// The sequence number of the next event delivered; kept across connections
// like the program's own counter.
uint8_t event_sequence = 0;

struct ErrnoCode {
  int error;
  uint32_t code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {ENODEV, kDriverNotFound}, {EBUSY, kDriverDeviceError}, {EALREADY, kDriverDeviceError},
    {EPERM, kDriverNotWritable}, {EACCES, kDriverNotWritable}, {ERFKILL, kDriverOffline},
};

uint32_t code_of_errno(int error) {
  for (const ErrnoCode &row : kErrnoCodes)
    if (row.error == error) return row.code;
  return kDriverError;
}

uint32_t fail(DriverConnection *c, const char *what, int error) {
  tlog_error("Driver %s: %s: %s", c->endpoint.c_str(), what, strerror(error));
  return code_of_errno(error);
}

uint32_t channel_open(DriverConnection *c) {
  if (c->bound) return kDriverSuccess;
  if (c->fd < 0) {
    c->fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci);
    if (c->fd < 0) return fail(c, "cannot open an HCI socket", errno);
  }
  // The user channel is refused while the kernel's own stack runs the
  // controller; taking it down first is what the channel asks for.
  if (ioctl(c->fd, kHciDevDown, static_cast<unsigned long>(c->index)) != 0 && errno != EALREADY)
    return fail(c, "cannot bring the controller down", errno);
  HciSocketAddress address{static_cast<sa_family_t>(kAfBluetooth), c->index, kHciChannelUser};
  if (bind(c->fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return fail(c, "cannot bind the HCI user channel", errno);
  c->bound = true;
  return kDriverSuccess;
}

void channel_release(DriverConnection *c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->bound = false;
  c->broken = false;
}

// The kernel reports a controller that went away to one call only (the send
// that meets it); the reads after it would wait on a dead channel for good.
bool channel_gone(int error) { return error == EPIPE || error == ENODEV; }

bool descriptors_of(const DriverCall *call, size_t *count) {
  if (call->structure_input_length == 0 || call->structure_input_length % kPipeDescriptorSize) return false;
  if (call->segment_count != 1 || !call->structure_output_length) return false;
  *count = call->structure_input_length / kPipeDescriptorSize;
  return *call->structure_output_length >= *count * kPipeResultSize;
}

// One pipe-0 packet out of the to-driver segment onto the channel.
uint32_t send_packet(DriverConnection *c, const DriverSegment &segment, const PipeDescriptor &d) {
  if (d.pipe != kPipeHostToController || d.address > segment.length ||
      segment.length - d.address < kPipePacketHeader)
    return kDriverBadArgument;
  const uint8_t *packet = segment.data + d.address;
  size_t length = static_cast<size_t>(packet[0] | packet[1] << 8);
  if (length == 0 || length > segment.length - d.address - kPipePacketHeader) return kDriverBadArgument;
  ssize_t sent;
  do {
    sent = send(c->fd, packet + kPipePacketHeader, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(length)) {
    if (sent < 0 && channel_gone(errno)) c->broken = true;
    tlog_error("Driver %s: cannot send a packet: %s", c->endpoint.c_str(), sent < 0 ? strerror(errno) : "short write");
    return kDriverIoError;
  }
  return kDriverSuccess;
}

// Blocks until the channel delivers an event, within the call's reply bound
// when it has one; other packets are dropped.
uint32_t receive_event(DriverConnection *c, DriverCall *call, const PipeDescriptor &d) {
  DriverSegment *segment = &call->segments[0];
  if (d.pipe != kPipeEvents || d.address > segment->length ||
      segment->length - d.address < kPipePacketHeader + 3)
    return kDriverBadArgument;
  if (c->broken) {
    tlog_error("Driver %s: the HCI user channel is gone", c->endpoint.c_str());
    return kDriverIoError;
  }
  // On the heap, allocated at the first event (and never freed): 64 KB in the
  // zero-filled data would spread what a start writes there over more pages.
  static uint8_t *packet = new uint8_t[kChannelPacketMax];
  uint64_t deadline_ms = deadline_after_ms(call->reply_bound_ms);
  for (;;) {
    if (deadline_ms != 0 && wait_readable(c->fd, deadline_ms) < 1) {
      if (errno != ETIMEDOUT) {
        tlog_error("Driver %s: cannot wait for the HCI user channel: %s", c->endpoint.c_str(), strerror(errno));
        return kDriverIoError;
      }
      tlog_error("Driver %s: no event within %llu ms", c->endpoint.c_str(),
                 static_cast<unsigned long long>(call->reply_bound_ms));
      call->timed_out = true;
      return kDriverIoError;
    }
    ssize_t n = recv(c->fd, packet, kChannelPacketMax, 0);
    if (n < 0 && errno == EINTR) return kDriverAborted;
    if (n <= 0) {
      tlog_error("Driver %s: the HCI user channel is gone: %s", c->endpoint.c_str(),
                 n < 0 ? strerror(errno) : "end of stream");
      return kDriverIoError;
    }
    size_t got = static_cast<size_t>(n);
    if (packet[0] != kH4Event) continue;
    if (got < 3 || got != 3u + packet[2]) {
      tlog_error("Driver %s: dropped a malformed event of %zu bytes", c->endpoint.c_str(), got);
      continue;
    }
    if (got > segment->length - d.address - kPipePacketHeader) return kDriverNoSpace;
    uint8_t *out = segment->data + d.address;
    pipe_packet_header_put(out, static_cast<uint16_t>(got), event_sequence++);
    memcpy(out + kPipePacketHeader, packet, got);
    segment->transferred = static_cast<uint32_t>(d.address + kPipePacketHeader + got);
    return kDriverSuccess;
  }
}

uint32_t pipes(DriverConnection *c, uint32_t selector, DriverCall *call) {
  size_t count = 0;
  if (!descriptors_of(call, &count)) return kDriverBadArgument;
  DriverSegment &segment = call->segments[0];
  bool writing = selector == kKolvaBTHciWrite;
  if ((segment.direction == DriverSegmentDirection::ToDriver) != writing) return kDriverBadArgument;
  if (!c->bound) return kDriverNotOpen;
  *call->structure_output_length = count * kPipeResultSize;
  for (size_t i = 0; i < count; i++) {
    PipeDescriptor d = pipe_descriptor_get(call->structure_input + i * kPipeDescriptorSize);
    uint32_t status = writing ? send_packet(c, segment, d) : receive_event(c, call, d);
    if (!writing && (status == kDriverIoError || status == kDriverAborted)) return status;
    pipe_result_put(call->structure_output + i * kPipeResultSize,
                    PipeResult{status, static_cast<uint8_t>(status == kDriverSuccess ? 1 : 0)});
  }
  return kDriverSuccess;
}

uint32_t hci_user_call(DriverConnection *c, uint32_t selector, DriverCall *call) {
  call->timed_out = false;
  if (call->scalar_output_count) *call->scalar_output_count = 0;
  for (size_t i = 0; i < call->segment_count; i++) call->segments[i].transferred = 0;
  switch (selector) {
    case kKolvaBTHciOpen:
      return channel_open(c);
    case kKolvaBTHciClose:
      channel_release(c);
      return kDriverSuccess;
    case kKolvaBTHciWrite:
    case kKolvaBTHciRead:
      return pipes(c, selector, call);
    default:
      if (call->structure_output_length) *call->structure_output_length = 0;
      return kDriverBadArgument;
  }
}

void hci_user_close(DriverConnection *c) { channel_release(c); }

constexpr DriverConnection::Ops kHciUserOps = {hci_user_call, hci_user_close};

DriverConnection *make_connection(int fd, uint16_t index, const std::string &endpoint) {
  return driver_connection_new(&kHciUserOps, fd, endpoint, index, kLogTarnwick);
}

}  // namespace

uint32_t driver_open_hci_user(const std::string &endpoint, uint16_t index, uint32_t type,
                              DriverConnection **connection) {
  if (type != 0) return kDriverBadArgument;
  // The socket is made here so that a kernel without Bluetooth is reported
  // when the connection is opened, not at the first method.
  int fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci);
  if (fd < 0) {
    tlog_error("Driver %s: cannot open an HCI socket: %s", endpoint.c_str(), strerror(errno));
    return kDriverError;
  }
  DriverConnection *c = make_connection(fd, index, endpoint);
  if (!c) {
    close(fd);
    return kDriverNoMemory;
  }
  *connection = c;
  return kDriverSuccess;
}

DriverConnection *hci_user_adopt(int fd, uint16_t index, const std::string &endpoint) {
  DriverConnection *c = make_connection(fd, index, endpoint);
  if (c) c->bound = true;
  return c;
}

void hci_user_reset_sequence() { event_sequence = 0; }
