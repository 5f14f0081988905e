// SPDX-License-Identifier: Apache-2.0
#include "board/restart_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"
#include "bcm/bcm.h"
#include "board/board_rows.h"
#include "hci/hci.h"
#include "platform/devicetree.h"
#include "transport/transport.h"
#include "transport/uart_line.h"
#include "transport/wait_limit.h"
#include "ulx/ulx_ops.h"

namespace {

// A controller answers HCI Reset within milliseconds; this leaves room for a
// loaded machine and keeps the whole search to a few seconds.
constexpr uint64_t kTryWaitMs = 500;

const FirmwareEntry *armed_row = nullptr;

// The vendors whose baud-rate command can set a controller back, by the
// start of the row's chip name.
enum class Vendor { None, Broadcom, Ulx };
struct VendorRow {
  const char *chip_prefix;
  Vendor vendor;
};
constexpr VendorRow kVendors[] = {
    {"BCM", Vendor::Broadcom},
    {"ULX", Vendor::Ulx},
};

Vendor vendor_of(const FirmwareEntry *row) {
  for (const VendorRow &v : kVendors)
    if (row && row->chip && strncmp(row->chip, v.chip_prefix, strlen(v.chip_prefix)) == 0) return v.vendor;
  return Vendor::None;
}

// The next word of rest, taken off it: blanks as the C locale has them
// (space, tab, line end, vertical tab, form feed, carriage return) part words.
std::string next_word(std::string_view *rest) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t start = std::min(rest->find_first_not_of(kBlanks), rest->size());
  size_t end = std::min(rest->find_first_of(kBlanks, start), rest->size());
  std::string word(rest->substr(start, end - start));
  rest->remove_prefix(end);
  return word;
}

// The speed a line's baud-rate command sets ("bcm -b N", "ulx -B", ...; -B
// sets predefined); 0 for any other line, or a value read from the
// environment at run time.
uint32_t baud_command_speed(const char *line, uint32_t predefined) {
  std::string_view rest = line ? line : "";
  std::string command = next_word(&rest), option = next_word(&rest), value = next_word(&rest);
  if (command != "bcm" && command != "ulx") return 0;
  if (option == "-B") return predefined;
  if (option != "-b" || value.empty() || value[0] == '$') return 0;
  return static_cast<uint32_t>(parse_auto_ulong(value.c_str()));
}

void add_speed(std::vector<uint32_t> *speeds, uint32_t speed, uint32_t host_speed) {
  if (speed == 0 || speed == host_speed) return;
  if (std::find(speeds->begin(), speeds->end(), speed) == speeds->end()) speeds->push_back(speed);
}

void add_row_speeds(std::vector<uint32_t> *speeds, const FirmwareEntry *row, uint32_t predefined,
                    uint32_t host_speed) {
  for (const char *line : board_row_boot_lines(row))
    add_speed(speeds, baud_command_speed(line, predefined), host_speed);
}

// Back to the host's speed with the vendor's command, or on at the speed found.
int set_back(const FirmwareEntry *row, uint32_t found, uint32_t host_speed) {
  int status = 0;
  switch (vendor_of(row)) {
    case Vendor::Broadcom:
      status = bcm_set_baud_rate(transport.handle, host_speed);
      break;
    case Vendor::Ulx:
      status = ulx_set_baud_rate(host_speed);
      break;
    case Vendor::None:
      tlog_default("Controller answered at %u baud, left there by an earlier run; going on at %u", found, found);
      return 0;
  }
  if (status != 0) {
    tlog_error("Controller answered at %u baud, left there by an earlier run, but did not go back to %u", found,
               host_speed);
    return -1;
  }
  tlog_default("Controller answered at %u baud, left there by an earlier run; set back to %u", found, host_speed);
  return 0;
}

// The speeds tried for row, in order, the host's own left out: the board's
// (BT_BAUDRATE, the registry's transport-speed or the tree's max-speed), the
// row's baud-rate commands, then those of every other catalogue row.
std::vector<uint32_t> speeds_to_try(const FirmwareEntry *row, uint32_t host_speed) {
  std::vector<uint32_t> speeds;
  // Asked once: the getter logs where the speed came from.
  const uint32_t board = bt_transport_speed();
  const uint32_t predefined = board ? board : kVendorDefaultBaud;  // what -B sends
  add_speed(&speeds, board, host_speed);
  add_row_speeds(&speeds, row, predefined, host_speed);
  for (int i = 0; const FirmwareEntry *other = catalogue_row(i); i++)
    add_row_speeds(&speeds, other, predefined, host_speed);
  return speeds;
}

int recover_reset(uint8_t *event, size_t *out_length) {
  const FirmwareEntry *row = armed_row;
  armed_row = nullptr;
  UartLineSettings line{};
  if (!transport_bound_to(TransportBinding::Uart) || uart_line_read(transport.handle, &line) != 0) return -1;
  const uint32_t host_speed = line.output_speed;
  const uint64_t try_ms = std::min(kTryWaitMs, wait_limit_ms());
  for (uint32_t speed : speeds_to_try(row, host_speed)) {
    transport.ops.set_speed(transport.handle, speed);
    transport.ops.flush(transport.handle);  // what came at the wrong speed is no answer
    if (hci_reset_within(try_ms, event, out_length) == 0) {
      if (set_back(row, speed, host_speed) == 0) return 0;
      break;
    }
    if (errno != ETIMEDOUT) break;  // the line is gone
  }
  // Nothing answered: the host's speed again, so the failure reads as before.
  transport.ops.set_speed(transport.handle, host_speed);
  transport.ops.flush(transport.handle);
  return -1;
}

}  // namespace

void restart_recovery_arm(const FirmwareEntry *row) {
  armed_row = row;
  hci_arm_reset_recovery(recover_reset);
}

void restart_recovery_disarm() {
  armed_row = nullptr;
  hci_arm_reset_recovery(nullptr);
}
