// SPDX-License-Identifier: Apache-2.0
#include "ulx/ulx_ops.h"

#include <cerrno>
#include <cstring>

#include "base/command_values.h"
#include "base/log.h"
#include "base/numbers.h"
#include "hci/hci.h"
#include "hci/ulx.h"
#include "platform/devicetree.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"

namespace {

// A write that did not go out whole is a failure; errno says why.
int sent_or_eio(int result) {
  if (result == 0) return 0;
  // A short write sets no errno of its own, so a positive result gets EIO here. A negative one
  // keeps the errno it came with.
  if (result > 0) errno = EIO;
  return -1;
}

}  // namespace

int ulx_set_baud(const char *text) {
  // Asked before a rate is chosen, so a refused change sends nothing and leaves both ends at their
  // present speed.
  if (kolvabt_refuse_speed_change(text ? "ulx -b" : "ulx -B")) return -1;
  uint32_t rate;
  if (bt_choose_vendor_speed(text, &rate) != 0) return -1;
  return ulx_set_baud_rate(rate);
}

int ulx_set_baud_rate(uint32_t rate) {
  uint8_t params[4];
  // Least significant byte first: 115200 is 0x0001C200 and goes out as 00 C2 01 00.
  put_le32(params, rate);
  if (sent_or_eio(ulx_send_command(kUlxOpSetBaud, params, sizeof params)) != 0) return -1;
  int waited = ulx_wait_complete(kUlxOpSetBaud);
  if (waited < 0) return waited;
  // The host switches only after the wait, so the answer is still read at the old speed. A
  // negative wait returns earlier and leaves the host's speed alone.
  transport.ops.set_speed(transport.handle, rate);
  return 0;
}

int ulx_parse_bdaddr(const char *text, uint8_t out[6]) {
  // Must come before the log line, since strlen cannot take null.
  if (!text) return -1;
  tlog_error("strlen(bdaddr_s) = %lu", static_cast<unsigned long>(strlen(text)));
  return parse_text_address(text, out);
}

int ulx_set_bdaddr(const char *text) {
  uint8_t address[6];
  if (text) {
    text = expand_env_value(text, "Overriding BDADDR from environment variable: %s = %s\n");
    // Text that does not parse ends here, before anything is sent; the device tree is not tried in
    // its place.
    if (ulx_parse_bdaddr(text, address) != 0) return -1;
  } else if (bt_local_address(address) != 0) {
    tlog_error("Failed to retrieve address from devicetree.");
    return -1;
  }
  int put = ulx_send_command(kUlxOpSetBdaddr, address, sizeof address);
  if (put != 0) {
    tlog_error("Unable to send BDADDR: %zd", static_cast<ssize_t>(put));
    return sent_or_eio(put);
  }
  return ulx_wait_complete(kUlxOpSetBdaddr);
}

int ulx_set_local_name(const char *text) {
  uint8_t field[kLocalNameFieldLength];
  // The field is sent at its full fixed length, however short the name.
  if (local_name_field(text, field) != 0) return -1;
  if (ulx_send_command(kOpWriteLocalName, field, sizeof field) == -1) {
    tlog_error("Unable to send local name: %d", -1);
    return -1;
  }
  return ulx_wait_complete(kOpWriteLocalName);
}
