/*
 * Sends HCI commands over the current transport, checks their Command Complete events and turns
 * the version answer into a platform. A version query fills the caller's event buffer, has its
 * opcode and status checked, and only then is parsed; the index the parser returns picks the
 * revision byte that selects the platform. The parser also stores the numbers in ulx_version,
 * which holds 8.32 until an answer has been noted. Sleeps go through a function pointer that can
 * be replaced and reset.
 */
#include "ulx/ulx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "base/log.h"
#include "base/numbers.h"
#include "hci/hci.h"
#include "transport/transport.h"
#include "transport/h4.h"

const char *const ulx_chip_names[3] = {"FPGA", "BGA", "NUVA"};

UlxVersion ulx_version = {8, 32};

namespace {

// Parameter bytes before the return parameters: packets, opcode, status.
constexpr size_t kCompleteHeader = 4;

// Chip revisions that name a variant; every other one is an FPGA.
constexpr struct {
  uint8_t revision;
  UlxPlatform platform;
} kRevisionPlatforms[] = {
    {0x20, kUlxBga},
    {0x0F, kUlxNuva},
};

bool line_gone(int err) { return err == ENOTCONN || err == ENODEV; }

// Reads the next event into a zeroed buffer. The parameter count read_event
// reports; the line state in *gone.
size_t read_next_event(uint8_t *event, bool *gone) {
  // Cleared so that bytes this read does not fill are 0, not left over from the event before.
  memset(event, 0, kEventBufferSize);
  size_t length = 0;
  *gone = transport.ops.read_event(transport.handle, event, kEventBufferSize, &length) != 0 &&
          line_gone(errno);
  return length;
}

bool complete_fits(const uint8_t *event, uint16_t opcode) {
  return event[kCompletePacketsOffset] == 1 && get_le16(event + kCompleteOpcodeOffset) == opcode &&
         event[kCompleteStatusOffset] == 0;
}

void log_invalid(const uint8_t *event, uint16_t opcode) {
  errno = EBADMSG;
  tlog_error("EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !",
             event[0], event[1], event[2], event[3], event[4], event[5], opcode);
  // Set again because the logging call may change errno before the caller reads it.
  errno = EBADMSG;
}

}  // namespace

int ulx_send_command(uint16_t opcode, const uint8_t *params, size_t length) {
  if (length > kHciMaxParameters) {
    errno = EINVAL;
    return -1;
  }
  uint8_t packet[4 + kHciMaxParameters];
  packet[0] = kH4Command;
  put_le16(packet + 1, opcode);
  packet[3] = static_cast<uint8_t>(length);
  // params may be null when length is 0, as in the version request, so memcpy is skipped.
  if (length) memcpy(packet + 4, params, length);
  return transport.ops.write_raw(transport.handle, packet, 4 + length);
}

// Logs and passes over other events, but the first Command Complete ends the wait either way: one
// for another opcode or with a non-zero status fails with EBADMSG.
int ulx_wait_complete(uint16_t opcode) {
  uint8_t event[kEventBufferSize];
  bool gone = false;
  for (;;) {
    // A line that went away reports nothing, so it ends here too.
    if (read_next_event(event, &gone) < 4) {
      errno = EIO;
      tlog_error("EVNT: Empty");
      errno = EIO;
      return -1;
    }
    if (event[0] == kEventCommandComplete) break;
    tlog_error("EVNT: Previous command did not complete yet: %02X", event[0]);
  }
  if (!complete_fits(event, opcode)) {
    log_invalid(event, opcode);
    return -1;
  }
  return 0;
}

// Returns the index of the chip revision within params, or -1 with ulx_version unchanged when the
// answer is too short. Versions from 1.11 up carry a third number, which moves the revision from
// index 2 to 3; 8.32 is the exception and keeps 2. So 1.10 needs at least 4 bytes and 1.11 needs
// 5.
int ulx_note_version(const uint8_t *params, size_t count) {
  if (count < 2) return -1;
  int major = params[0], minor = params[1];
  bool default_bga = major == 8 && minor == 32;
  bool three_numbers = !default_bga && (major >= 2 || (major == 1 && minor >= 11));
  int revision_at = three_numbers ? 3 : 2;
  // The layout runs to the chip mode, right after the revision.
  if (count < static_cast<size_t>(revision_at) + 2) return -1;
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

// Checks only the event code; the caller must still check opcode and status in the event left in
// its buffer.
int ulx_request_version(uint8_t *event) {
  if (ulx_send_command(kUlxOpVersion, nullptr, 0) == -1) {
    tlog_error("FAILED");
    return -1;
  }
  bool gone = false;
  do {
    read_next_event(event, &gone);
    if (gone) {
      tlog_error("Lost the controller while waiting for event 0x%02X.", kEventCommandComplete);
      errno = ENOTCONN;
      return -1;
    }
  } while (event[0] != kEventCommandComplete);
  return 0;
}

int ulx_check_complete(const uint8_t *event, uint16_t opcode) {
  if (complete_fits(event, opcode)) return 0;
  log_invalid(event, opcode);
  return -1;
}

size_t ulx_return_count(const uint8_t *event) {
  // The guard keeps the unsigned subtraction from wrapping: a parameter length of 12 gives 8,
  // while 3 gives 0.
  return event[1] > kCompleteHeader ? event[1] - kCompleteHeader : 0;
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
  // In range, because ulx_note_version has checked that count reaches one byte past the revision.
  uint8_t revision = event[kCompleteReturnOffset + revision_at];
  for (const auto &row : kRevisionPlatforms)
    if (row.revision == revision) return row.platform;
  return kUlxFpga;
}

const char *ulx_chip_name(UlxPlatform platform) {
  return platform < std::size(ulx_chip_names) ? ulx_chip_names[platform] : "UNKNOWN";
}

namespace {

void sleep_real(unsigned microseconds) { usleep(microseconds); }
UlxSleep current_sleep = sleep_real;

}  // namespace

void ulx_sleep(unsigned microseconds) { current_sleep(microseconds); }
void ulx_set_sleep(UlxSleep sleeper) { current_sleep = sleeper ? sleeper : sleep_real; }
void ulx_sleep_reset() { current_sleep = sleep_real; }

bool ulx_device_open_or_say() {
  if (transport.is_open) return true;
  fputs("First open the port with device -D command\n", stderr);
  return false;
}
