// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/command_values.h"
#include "base/log.h"
#include "base/numbers.h"
#include "bcm/bcm.h"
#include "bcm/hcd.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "platform/devicetree.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"

namespace {

constexpr size_t kSleepModeParams = 12;

// Writes a command the way the bcm command does and waits for its Command
// Complete. A short write is logged as "Unable to send <what>: <result>"
// unless what is null.
int send_and_wait(int handle, uint16_t opcode, const uint8_t *params, size_t length, const char *what) {
  uint8_t packet[kCommandPacketMax];
  size_t size = hci_build_command(packet, opcode, params, length);
  ssize_t put = bcm_write_packet(handle, packet, size);
  if (put != static_cast<ssize_t>(size)) {
    if (what) tlog_error("Unable to send %s: %zd", what, put);
    if (put >= 0) errno = EIO;
    return -1;
  }
  return bcm_wait_complete(opcode);
}


}  // namespace

int bcm_parse_bdaddr(const char *text, uint8_t out[6]) {
  uint8_t in_text_order[6];
  if (parse_text_address(text, in_text_order) != 0) return -1;
  for (int k = 0; k < 6; k++) out[5 - k] = in_text_order[k];
  return 0;
}

int bcm_set_bdaddr(int handle, const char *text) {
  uint8_t params[kBdAddrLength];
  if (text) {
    text = expand_env_value(text, "Overriding BDADDR from environment variable: %s = %s\n");
    if (bcm_parse_bdaddr(text, params) != 0) return -1;
  } else {
    uint8_t address[kBdAddrLength];
    if (bt_local_address(address) != 0) {
      tlog_error("Failed to retrieve address from devicetree.");
      return -1;
    }
    // The property holds the address as written; the command wants its last byte first.
    for (size_t i = 0; i < kBdAddrLength; i++) params[i] = address[kBdAddrLength - 1 - i];
  }
  return send_and_wait(handle, kBcmOpWriteBdAddr, params, sizeof params, "BDADDR");
}

int bcm_set_baud(int handle, const char *text) {
  if (kolvabt_refuse_speed_change(text ? "bcm -b" : "bcm -B")) return -1;
  uint32_t rate;
  if (bt_choose_vendor_speed(text, &rate) != 0) return -1;
  return bcm_set_baud_rate(handle, rate);
}

int bcm_set_baud_rate(int handle, uint32_t rate) {
  uint8_t params[6] = {0x00, 0x00};
  put_le32(params + 2, rate);
  int status = send_and_wait(handle, kBcmOpUpdateBaudRate, params, sizeof params, nullptr);
  if (status != 0) return status;
  // The host follows only once the controller has acknowledged at the old speed.
  transport.ops.set_speed(transport.handle, rate);
  return 0;
}

int bcm_set_local_name(const char *text) {
  uint8_t params[kLocalNameFieldLength];
  if (local_name_field(text, params) != 0) return -1;
  uint8_t packet[kCommandPacketMax];
  size_t size = hci_build_command(packet, kOpWriteLocalName, params, sizeof params);
  if (transport.ops.write_raw(transport.handle, packet, size) == -1) {
    tlog_error("Unable to send local name: %d", -1);
    return -1;
  }
  return bcm_wait_complete(kOpWriteLocalName);
}

int bcm_set_sleep_mode(int handle, const char *list) {
  size_t parts = 1;
  for (const char *p = list; *p; p++)
    if (*p == ',') parts++;
  if (parts < 10 || parts > kSleepModeParams) {
    fputs("Sleep mode requires less than 12 parameters\n", stdout);
    return -1;
  }
  uint8_t params[kSleepModeParams] = {};
  const char *part = list;
  for (size_t i = 0; i < parts; i++) {
    params[i] = static_cast<uint8_t>(parse_auto_ulong(part));
    const char *comma = strchr(part, ',');
    if (comma) part = comma + 1;
  }
  return send_and_wait(handle, kBcmOpWriteSleepMode, params, sizeof params, "command");
}

int bcm_read_power(char **output) {
  const uint8_t query[] = {0xF0, 0x03};
  uint8_t reply[256] = {};
  size_t length = 0;
  if (hci_vendor_exchange(query, sizeof query, reply, &length) != 0) return -1;
  if (length != 15 || reply[0] != 0xF0 || reply[1] != 0x00 || reply[2] != 0x03) return -1;
  unsigned power = get_le32(reply + 3) * 10u;
  tlog_info("power=%u", power);
  if (output) {
    constexpr size_t kPowerTextSize = 64;
    if (char *text = static_cast<char *>(malloc(kPowerTextSize))) {
      snprintf(text, kPowerTextSize, "power=%u", power);
      *output = text;
    }
  }
  return 0;
}
