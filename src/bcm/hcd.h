// SPDX-License-Identifier: Apache-2.0
// Broadcom HCD firmware records and their download, stop-and-wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "base/caller_files.h"

// A record as an H4 command packet: 0x01, opcode (2), length N, N parameters.
inline constexpr size_t kHcdMaxRecordLength = 259;
inline constexpr size_t kHcdRecordBufferSize = 260;

// Fills buffer (kHcdRecordBufferSize bytes) with the next record and returns
// its length; 0 at the end of the source, -1 on an error (already logged).
using HcdRecordReader = int (*)(uint8_t *buffer);

// Where a reader's bytes come from: up to count bytes into destination;
// the number copied, 0 at the end, -1 on an error with errno set.
using HcdByteSource = ssize_t (*)(void *context, uint8_t *destination, size_t count);

// Why a record was refused.
enum class HcdRecordFault {
  None,
  Corrupt,       // the source ended inside the first four bytes
  NotVendor,     // the opcode's high byte is not 0xFC
  NoParameters,  // a record without type byte has no parameters to read
  Cut,           // the source ended inside the parameters
};

// The one record parser, without a log line: the record's length, 0 at the
// end of the source, or -1 with *fault set (errno EBADMSG, or the source's).
int hcd_parse_record(HcdByteSource source, void *context, uint8_t *buffer, HcdRecordFault *fault);
// The log line of a fault ("HCD file corrupt!", "Packet read FAILED", ...).
void hcd_record_fault_text(HcdRecordFault fault, char *text, size_t size);
// True for the faults of a stream that ends inside a record.
bool hcd_record_fault_is_cut(HcdRecordFault fault);
// hcd_parse_record that logs the fault; both readers below are this over their source.
int hcd_read_record(HcdByteSource source, void *context, uint8_t *buffer);

// Descriptor of the file being downloaded, read by hcd_file_reader.
extern int hcd_source_fd;
// Sets hcd_source_fd for a new download and forgets bytes read ahead of the last one.
void hcd_file_reader_begin(int fd);
int hcd_file_reader(uint8_t *buffer);
// The whole file as the reader took it in, once its first read got all of
// it: true and *data, *length; false while it has not, or could not.
bool hcd_file_bytes(const uint8_t **data, size_t *length);
// Forgets the file and its read-ahead bytes, and puts the bound below back, as at start-up.
void hcd_download_reset();

// The minidriver sends its two announcement digits together; a second digit
// later than this after the first is not coming. The program keeps
// kAnnouncementSecondDigitMs; tests shorten it.
inline constexpr uint64_t kAnnouncementSecondDigitMs = 500;
extern uint64_t hcd_announcement_second_digit_ms;
// Reads the platform's built-in image; given no buffer it returns 0.
int hcd_image_reader(uint8_t *buffer);

// 0 when the next Command Complete is for opcode with status 0; else -1.
int bcm_wait_complete(uint16_t opcode);

// Download Minidriver, then every record of the reader, each acknowledged,
// all through the current device's operations: handle is that device's, as
// every caller passes it.
int hcd_download(int handle, HcdRecordReader reader);
// The same with the chip name given instead of asked for.
int hcd_download_for_chip(int handle, HcdRecordReader reader, const char *chip);

const char *select_hcd_path(const char *argument);
// The controller's LMP subversion; 0 when the line is gone or the reply is
// too short to hold it.
uint16_t read_lmp_subversion();
// The same, telling a failed read (-1, nothing stored) from a subversion of 0.
int read_lmp_subversion_checked(uint16_t *subversion);
// Downloads the file argument names (or the list form's pick); a file a
// command is given is opened for its caller (base/caller_files.h).
int bcm_load_hcd_file(int handle, const char *argument, OpenFor who = OpenFor::Caller);
int bcm_download_default(int handle);
const char *find_override_firmware();
// The search itself, for a known chip and build kind; none when nothing fits.
const char *find_override_firmware_for(const char *chip, bool internal_build);

// Forgets the override found and the path a list chose.
void hcd_select_reset();

// Writes a packet the way the Broadcom commands do: one write_once of the
// current device, whatever handle is named (every caller names the current
// one). Returns the number of bytes written or -1; with no device open, -1
// and ENODEV.
ssize_t bcm_write_packet(int handle, const uint8_t *bytes, size_t length);
