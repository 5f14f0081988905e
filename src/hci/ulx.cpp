// SPDX-License-Identifier: Apache-2.0
#include "hci/ulx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/log.h"
#include "base/numbers.h"
#include "base/sleep.h"
#include "hci/hci.h"
#include "transport/transport.h"

// Order must follow the UlxPlatform values 0 to 2, since ulx_chip_name indexes with them.
const char *const ulx_chip_names[3] = {"FPGA", "BGA", "NUVA"};

namespace {
// What a Ulx controller is taken to run until it says otherwise.
constexpr UlxVersion kUlxDefaultVersion = {8, 32};
}  // namespace

// Changed only by ulx_note_version and ulx_version_reset within this file, so a failed query
// leaves the earlier value standing.
UlxVersion ulx_version = kUlxDefaultVersion;

void ulx_version_reset() { ulx_version = kUlxDefaultVersion; }

namespace {

// Chip revisions that name a variant; every other one is an FPGA.
constexpr struct {
  uint8_t revision;
  UlxPlatform platform;
} kRevisionPlatforms[] = {
    {0x20, kUlxBga},
    {0x0F, kUlxNuva},
};

}  // namespace

int ulx_send_command(uint16_t opcode, const uint8_t *params, size_t length) {
  uint8_t packet[kCommandPacketMax];
  // A size of 0 means too many parameters; errno is already EINVAL and nothing is written.
  size_t size = hci_build_command(packet, opcode, params, length);
  if (size == 0) return -1;
  return transport.ops.write_raw(transport.handle, packet, size);
}

int ulx_wait_complete(uint16_t opcode) {
  uint8_t event[kEventBufferSize];
  return hci_wait_complete(CompleteWait::Vendor, opcode, event, nullptr);
}

int ulx_note_version(const uint8_t *params, size_t count) {
  if (count < 2) return -1;
  int major = params[0], minor = params[1];
  // 8.32 would pass the major >= 2 test below, but its answer has just two version numbers, so it
  // is singled out first.
  bool default_bga = major == 8 && minor == 32;
  // 1.10 has two version numbers and the revision at index 2; 1.11 and 2.0 have three and the
  // revision at index 3.
  bool three_numbers = !default_bga && (major >= 2 || (major == 1 && minor >= 11));
  int revision_at = three_numbers ? 3 : 2;
  // The layout runs to the chip mode, right after the revision.
  if (count < static_cast<size_t>(revision_at) + 2) return -1;
  // Stored only after the length check (4 bytes for two numbers, 5 for three), so a short answer
  // changes nothing.
  ulx_version = {major, minor};
  if (default_bga)
    tlog_info("Default ULX BGA SW version: %d.%d, chip revision: %d, chip mode=%d", params[0],
              params[1], params[2], params[3]);
  else if (three_numbers)
    tlog_info("SW version: %d.%d.%d, chip revision: %d, chip mode=%d", params[0], params[1],
              params[2], params[3], params[4]);
  else
    tlog_info("SW version: %d.%d, chip revision: %d, chip mode=%d", params[0], params[1],
              params[2], params[3]);
  return revision_at;
}

int ulx_request_version(uint8_t *event) {
  if (ulx_send_command(kUlxOpVersion, nullptr, 0) == -1) {
    tlog_error("FAILED");
    return -1;
  }
  // QueryTake leaves opcode and status unjudged, so the caller must run ulx_check_complete before
  // trusting the return bytes.
  return hci_wait_complete(CompleteWait::QueryTake, kUlxOpVersion, event, nullptr);
}

int ulx_check_complete(const uint8_t *event, uint16_t opcode) { return hci_check_complete_fits(event, opcode); }

size_t ulx_return_count(const uint8_t *event) {
  // event[1] is N, which also counts packets, opcode and status: N = 9 gives 5. The comparison
  // keeps a smaller N from wrapping the unsigned difference.
  return event[1] > kCompleteFixedParameters ? event[1] - kCompleteFixedParameters : 0;
}

UlxPlatform ulx_query_version() {
  uint8_t event[kEventBufferSize];
  if (ulx_request_version(event) != 0) return kUlxQueryFailed;
  if (ulx_check_complete(event, kUlxOpVersion) != 0) return kUlxQueryFailed;
  size_t count = ulx_return_count(event);
  int revision_at = ulx_note_version(event + kCompleteReturnOffset, count);
  if (revision_at < 0) {
    tlog_error("Version answer too short: %zu return bytes", count);
    errno = EBADMSG;
    return kUlxQueryFailed;
  }
  // revision_at counts from the first return byte, so 3 reads event[9]; ulx_note_version has
  // already checked that the byte is there.
  uint8_t revision = event[kCompleteReturnOffset + revision_at];
  for (const auto &row : kRevisionPlatforms)
    if (row.revision == revision) return row.platform;
  return kUlxFpga;
}

const char *ulx_chip_name(UlxPlatform platform) {
  // kUlxQueryFailed (255) lies past the three names and so gives "UNKNOWN".
  return platform < std::size(ulx_chip_names) ? ulx_chip_names[platform] : "UNKNOWN";
}

void ulx_sleep(unsigned microseconds) { sleep_us(microseconds); }

bool ulx_device_open_or_say() {
  if (transport.is_open) return true;
  fputs("First open the port with device -D command\n", stderr);
  return false;
}
