// SPDX-License-Identifier: Apache-2.0
// mgmt:<N>: method calls answered by the kernel's Bluetooth management
// interface (Set Powered on controller index N).
#include "platform/registry_mgmt.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"

namespace {

// From the kernel's documented socket interface.
constexpr int kAfBluetooth = 31;
constexpr int kBtprotoHci = 1;
constexpr uint16_t kHciDevNone = 0xFFFF;
constexpr uint16_t kHciChannelControl = 3;

// Management packets: opcode or event code, controller index, parameter
// length (each 16-bit little-endian), then the parameters.
constexpr size_t kMgmtHeaderSize = 6;
constexpr uint16_t kMgmtOpSetPowered = 0x0005;
constexpr uint16_t kMgmtEvCommandComplete = 0x0001;
constexpr uint16_t kMgmtEvCommandStatus = 0x0002;
// The kernel answers Set Powered once the controller is up or has failed,
// which its own init timeouts bound well below this.
constexpr int kMgmtAnswerTimeoutMs = 30000;

struct MgmtSocketAddress {
  sa_family_t family;
  uint16_t device;
  uint16_t channel;
};

struct StatusCode {
  uint8_t status;
  uint32_t code;
};

// Management statuses as driver return codes; others are device errors.
constexpr StatusCode kStatusCodes[] = {
    {0x00, kDriverSuccess},      // success
    {0x01, kDriverBadArgument},  // unknown command
    {0x0A, kDriverDeviceError},  // busy
    {0x0D, kDriverBadArgument},  // invalid parameters
    {0x11, kDriverNotFound},     // invalid index
    {0x12, kDriverOffline},      // blocked by rfkill
    {0x14, kDriverNotWritable},  // permission denied
};

uint32_t code_of_status(uint8_t status) {
  for (const StatusCode &row : kStatusCodes)
    if (row.status == status) return row.code;
  return kDriverDeviceError;
}

uint32_t mgmt_call(DriverConnection *c, uint32_t selector, DriverCall *call) {
  if (call->scalar_output_count) *call->scalar_output_count = 0;
  if (call->structure_output_length) *call->structure_output_length = 0;
  for (size_t i = 0; i < call->segment_count; i++) call->segments[i].transferred = 0;
  if (selector != kMgmtSelectorPowerOn && selector != kMgmtSelectorPowerOff) return kDriverBadArgument;
  return mgmt_set_powered(c->fd, c->index, selector == kMgmtSelectorPowerOn, c->endpoint.c_str(), c->log_category);
}

void mgmt_close(DriverConnection *c) { close(c->fd); }

constexpr DriverConnection::Ops kMgmtOps = {mgmt_call, mgmt_close};

}  // namespace

uint32_t mgmt_set_powered(int fd, uint16_t index, bool powered, const char *endpoint, const char *log_category) {
  uint8_t command[kMgmtHeaderSize + 1];
  put_le16(command, kMgmtOpSetPowered);
  put_le16(command + 2, index);
  put_le16(command + 4, 1);
  command[6] = powered ? 1 : 0;
  ssize_t sent;
  do {
    sent = write(fd, command, sizeof command);
  } while (sent < 0 && errno == EINTR);
  // A command the kernel refuses (an unknown index, for one) is taken with a
  // count of 0 and answered by a Command Status: the status says why.
  if (sent < 0 || (sent != 0 && sent != static_cast<ssize_t>(sizeof command))) {
    log_message(log_category, LogLevel::Error, "Driver %s: cannot send Set Powered: %s", endpoint,
                sent < 0 ? strerror(errno) : "short write");
    return kDriverIoError;
  }

  std::vector<uint8_t> packet(kMgmtHeaderSize + 0xFFFF);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kMgmtAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      log_message(log_category, LogLevel::Error, "Driver %s: no answer to Set Powered in %d ms", endpoint,
                  kMgmtAnswerTimeoutMs);
      return kDriverIoError;
    }
    ssize_t n = ready < 0 ? -1 : read(fd, packet.data(), packet.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_message(log_category, LogLevel::Error, "Driver %s: management socket closed: %s", endpoint,
                  n < 0 ? strerror(errno) : "end of stream");
      return kDriverIoError;
    }
    size_t got = static_cast<size_t>(n);
    if (got < kMgmtHeaderSize) continue;  // not a packet; the next read is
    uint16_t event = get_le16(packet.data());
    uint16_t event_index = get_le16(packet.data() + 2);
    uint16_t length = get_le16(packet.data() + 4);
    if (length > got - kMgmtHeaderSize) continue;
    if (event != kMgmtEvCommandComplete && event != kMgmtEvCommandStatus) continue;
    if (event_index != index || length < 3) continue;
    const uint8_t *params = packet.data() + kMgmtHeaderSize;
    if (get_le16(params) != kMgmtOpSetPowered) continue;
    uint8_t status = params[2];
    if (status != 0)
      log_message(log_category, LogLevel::Error, "Driver %s: Set Powered answered status 0x%02X", endpoint, status);
    return code_of_status(status);
  }
}

uint32_t driver_open_mgmt(const std::string &endpoint, uint16_t index, uint32_t type,
                          const char *log_category, DriverConnection **connection) {
  if (type != 0) return kDriverBadArgument;
  int fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci);
  if (fd < 0) {
    log_message(log_category, LogLevel::Error, "Driver %s: cannot open the kernel's Bluetooth management socket: %s",
                endpoint.c_str(), strerror(errno));
    return kDriverError;
  }
  MgmtSocketAddress address{static_cast<sa_family_t>(kAfBluetooth), kHciDevNone, kHciChannelControl};
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    log_message(log_category, LogLevel::Error, "Driver %s: cannot bind the management channel: %s",
                endpoint.c_str(), strerror(errno));
    close(fd);
    return kDriverError;
  }
  DriverConnection *c = driver_connection_new(&kMgmtOps, fd, endpoint, index, log_category);
  if (!c) {
    close(fd);
    return kDriverNoMemory;
  }
  *connection = c;
  return kDriverSuccess;
}
