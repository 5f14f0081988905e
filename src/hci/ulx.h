// SPDX-License-Identifier: Apache-2.0
// Ulx controllers: command framing, the wait for a Command Complete and the
// version query that tells the Ulx variants apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hci/ulx_vendor.h"

enum UlxPlatform : uint8_t {
  kUlxFpga = 0,
  kUlxBga = 1,
  kUlxNuva = 2,
  kUlxQueryFailed = 255,
};

// "FPGA", "BGA", "NUVA", indexed by UlxPlatform.
extern const char *const ulx_chip_names[3];

// Software version of the attached controller, as last reported.
struct UlxVersion {
  int major;
  int minor;
};
extern UlxVersion ulx_version;
// Back to the version assumed before any answer (8.32).
void ulx_version_reset();

// Writes one command packet (01, opcode, length, parameters) with one
// write_raw. The transport's result; -1 with EINVAL past 255 parameters.
int ulx_send_command(uint16_t opcode, const uint8_t *params, size_t length);

// Waits for the Command Complete of opcode with status 0, logging and
// skipping other events first. 0, or -1 with errno EIO (empty event) or
// EBADMSG (a Command Complete that does not fit).
int ulx_wait_complete(uint16_t opcode);

// Asks the controller for its version; the variant, or kUlxQueryFailed.
UlxPlatform ulx_query_version();

// Takes major and minor from the return parameters of a version answer into
// ulx_version, logs the version line and returns the position of the chip
// revision (2 or 3). count is the number of return parameters; -1 when too
// few for the layout (nothing stored).
int ulx_note_version(const uint8_t *params, size_t count);

// Writes the version query and reads events until a Command Complete
// arrives, into event (kEventBufferSize bytes, zeroed for each read). 0, or
// -1: "FAILED" logged when the write fails, or the line is gone.
int ulx_request_version(uint8_t *event);
// 0 when event is the Command Complete of opcode with one packet and status
// 0; otherwise logs "EVNT: Invalid opcode ..." and gives -1, errno EBADMSG.
int ulx_check_complete(const uint8_t *event, uint16_t opcode);
// Return parameters of the Command Complete in event (0 when it has none).
size_t ulx_return_count(const uint8_t *event);

// "FPGA", "BGA", "NUVA", or "UNKNOWN" for a failed query.
const char *ulx_chip_name(UlxPlatform platform);

// Every Ulx delay goes through the sleep hook (base/sleep.h), so a test can
// see the delays without waiting for them.
void ulx_sleep(unsigned microseconds);

// True when a device is open; otherwise "First open the port with device -D
// command" on standard error and false.
bool ulx_device_open_or_say();
