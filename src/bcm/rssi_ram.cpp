// SPDX-License-Identifier: Apache-2.0
#include "bcm/rssi_ram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/numbers.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"

namespace {

// Carries two vendor HCI commands, each built from one text argument: a sweep whose per-megahertz
// signal readings are printed to stderr, and a memory write that sends an address followed by data
// bytes. Each function parses its text into a parameter block and sends it with hci_exchange,
// asking for a Command Complete. They share no state and can be called in either order.
constexpr int kSweepValues = 4;
// The first per-MHz value follows 3 unused return bytes.
constexpr size_t kSweepFirstValue = kReplyReturnOffset + 3;
// With the 4 address bytes this makes 255, the most that an HCI command's one-byte parameter
// length can state.
constexpr size_t kRamMaxData = 251;

}  // namespace

int bcm_rssi_sweep(const char *argument) {
  // Values are separated by commas: a command word never holds a blank.
  long values[kSweepValues] = {};
  int count = 0;
  for (const char *p = argument; p;) {
    // Tested before the store, so a fifth value never lands past the array; a trailing comma, as
    // in "1,2,3,4,", counts as a fifth, empty one.
    if (count == kSweepValues) {
      fputs("RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain\n", stdout);
      return -1;
    }
    values[count++] = strtol(p, nullptr, 10);
    const char *comma = strchr(p, ',');
    p = comma ? comma + 1 : nullptr;
  }
  for (long v : values) {
    if (v < 0 || v > 65535) {
      fputs("Parameter out of range\n", stdout);
      return -1;
    }
  }
  int iterations = static_cast<int>(values[0]), start = static_cast<int>(values[1]);
  int stop = static_cast<int>(values[2]), gain = static_cast<int>(values[3]);
  fprintf(stderr, "RSSI Sweep Results:\n# Iteration: %d\nStart Frequency: %d MHz \nStop Frequency: %d MHz \nGain: %d\n",
          iterations, start, stop, gain);

  uint8_t params[10] = {0x01};
  put_le16(params + 1, static_cast<uint16_t>(iterations));
  put_le16(params + 5, static_cast<uint16_t>(start));
  put_le16(params + 7, static_cast<uint16_t>(stop));
  params[9] = static_cast<uint8_t>(gain);
  uint8_t reply[256] = {};
  size_t length = 0;
  if (hci_exchange(kBcmOpRssiSweep, params, sizeof params, reply, &length, kEventCommandComplete) != 0) return -1;

  const uint8_t status = reply[kReplyStatusOffset];
  if (status != 0) {
    tlog_error("RSSI Sweep failed! Error code %02X", status);
    printf("RSSI Sweep failed! Error code %02X", status);
    return -1;
  }
  if (stop >= start) {
    // Both ends count: 2402 to 2480 needs 79 values.
    size_t wanted = static_cast<size_t>(stop - start) + 1;
    size_t carried = length > kSweepFirstValue ? length - kSweepFirstValue : 0;
    if (wanted > carried) {
      tlog_error("RSSI Sweep reply carries %zu values, %zu asked for", carried, wanted);
      return -1;
    }
    // The byte holds a negative reading modulo 256: 0xB0 is 176, printed as -80.
    for (int f = start; f <= stop; f++)
      fprintf(stderr, "%d MHz: %d dBm \n", f, reply[kSweepFirstValue + (f - start)] - 256);
  }
  fputc('\n', stderr);
  return 0;
}

int bcm_write_ram(const char *argument) {
  const char *equals = strchr(argument, '=');
  if (!equals) return -1;
  uint8_t params[4 + kRamMaxData];
  put_le32(params, static_cast<uint32_t>(parse_auto_ulong(argument)));
  size_t n = 0;
  for (const char *p = equals + 1; p && n < kRamMaxData;) {
    params[4 + n++] = static_cast<uint8_t>(parse_auto_ulong(p));
    const char *comma = strchr(p, ',');
    p = comma ? comma + 1 : nullptr;
  }
  uint8_t reply[256];
  size_t length = 0;
  // Only the filled part goes out: three data values make 7 parameter bytes.
  hci_exchange(kBcmOpWriteRam, params, 4 + n, reply, &length, kEventCommandComplete);
  return 0;
}
