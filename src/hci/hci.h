// SPDX-License-Identifier: Apache-2.0
// HCI command exchange over the current device, and the standard
// identification reads.
//
// Every wait reads events one at a time into a kEventBufferSize buffer and
// drops what does not match. A wait ends with -1 (errno ENOTCONN, after
// "Lost the controller while waiting for event 0x%02X." on standard error)
// when read_event reports the line gone; a silent but open line still blocks
// unless a wait limit is set (transport/wait_limit.h): then the whole wait
// ends the same way once the limit has passed, with the limit's one line
// naming the command awaited in place of the lost-line text.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kEventCommandComplete = 0x0E;
inline constexpr uint8_t kEventCommandStatus = 0x0F;
inline constexpr uint8_t kEventVendor = 0xFF;
inline constexpr uint16_t kVendorOpcode = 0xFC00;
// Most parameters a command or an event can carry.
inline constexpr size_t kHciMaxParameters = 255;
// Command Complete in an event buffer: event code, N, packets, opcode (2),
// status, return parameters.
inline constexpr size_t kCompletePacketsOffset = 2;
inline constexpr size_t kCompleteOpcodeOffset = 3;
inline constexpr size_t kCompleteStatusOffset = 5;
inline constexpr size_t kCompleteReturnOffset = 6;
// Command Complete parameters before the return parameters: packets, opcode, status.
inline constexpr size_t kCompleteFixedParameters = kCompleteReturnOffset - 2;
// The same fields in the reply hci_exchange copies out (the event's parameters).
inline constexpr size_t kReplyStatusOffset = kCompleteStatusOffset - 2;
inline constexpr size_t kReplyReturnOffset = kCompleteReturnOffset - 2;
// Wait for any opcode (hci_wait_event).
inline constexpr int kAnyOpcode = -1;

// An H4 command packet: type 0x01, opcode (2), N, N parameters.
inline constexpr size_t kCommandPacketHeader = 4;
inline constexpr size_t kCommandPacketMax = kCommandPacketHeader + kHciMaxParameters;

// Return parameters of Read Local Version, from the first return byte.
inline constexpr size_t kVersionHciVersion = 0;
inline constexpr size_t kVersionHciRevision = 1;
inline constexpr size_t kVersionLmpVersion = 3;
inline constexpr size_t kVersionManufacturer = 4;
inline constexpr size_t kVersionLmpSubversion = 6;
// The address of Read BD_ADDR, least significant byte first.
inline constexpr size_t kBdAddrLength = 6;

// Standard opcodes the program sends; each vendor's are in its own header
// (hci/bcm_vendor.h, hci/ulx_vendor.h).
inline constexpr uint16_t kOpReset = 0x0C03;
inline constexpr uint16_t kOpSetEventFilter = 0x0C05;
inline constexpr uint16_t kOpWriteLocalName = 0x0C13;
inline constexpr uint16_t kOpReadLocalName = 0x0C14;
inline constexpr uint16_t kOpWriteScanEnable = 0x0C1A;
inline constexpr uint16_t kOpReadLocalVersion = 0x1001;
inline constexpr uint16_t kOpReadBdAddr = 0x1009;
inline constexpr uint16_t kOpEnableDut = 0x1803;

// Builds the H4 command packet of opcode and its parameters into packet
// (room for kCommandPacketMax bytes): the packet's length, or 0 with errno
// EINVAL past kHciMaxParameters parameters. Every command the program sends
// is built here.
size_t hci_build_command(uint8_t *packet, uint16_t opcode, const uint8_t *params, size_t length);

// How a wait treats the events before its Command Complete.
enum class CompleteWait {
  // Skips every other event and Command Completes of other opcodes (any
  // opcode with kAnyOpcode); a gone line ends it with "Lost the controller
  // while waiting for event 0x0E." on standard error.
  Standard,
  // Takes the next Command Complete, logging "EVNT: Previous command did not
  // complete yet: XX" for other events and "EVNT: Empty" (errno EIO) when a
  // read brings no event; that Command Complete must then be one packet of
  // opcode with status 0, else "EVNT: Invalid opcode ..." and errno EBADMSG.
  Vendor,
  // Takes the next Command Complete, skipping reads that bring no event; a
  // gone line is logged as lost (errno ENOTCONN); then as Vendor.
  Query,
  // Query without the one-packet, opcode and status test: for a caller that
  // reports the answer before it judges it (hci_check_complete_fits).
  QueryTake,
};

// The one Command Complete wait. Reads into event (kEventBufferSize bytes,
// zeroed before each read); *out_length (optional) gets read_event's length.
// A Command Complete shorter than the minimum of the opcode waited for (the
// rows of hci.cpp and of the vendor headers, hci/command_row.h) is refused with "Reply to <command> is too short (N parameter
// bytes)." on standard error and errno EBADMSG; a wait for any opcode checks
// no length. 0, or -1.
int hci_wait_complete(CompleteWait style, int opcode, uint8_t *event, size_t *out_length);

// The next Command Complete whatever its opcode, as the answer to the command
// sent_opcode: its length is checked against sent_opcode's minimum.
int hci_wait_reply(uint16_t sent_opcode, uint8_t *event, size_t *out_length);

// 0 when event is a Command Complete of one packet of opcode with status 0;
// otherwise logs "EVNT: Invalid opcode ..." and gives -1, errno EBADMSG.
int hci_check_complete_fits(const uint8_t *event, uint16_t opcode);

// The minimum parameter count (N) of a Command Complete of opcode.
size_t hci_complete_minimum(uint16_t opcode);

// Sends opcode with length parameter bytes. With a reply buffer (room for
// kHciMaxParameters bytes) waits for the first event whose code is
// event_code and copies its parameters there, their count to *reply_length.
// 1 when length > 255 (nothing sent), 0, or -1 when the command could not be
// sent (nothing is read then) or the line is gone.
int hci_exchange(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply,
                 size_t *reply_length, int event_code);
// hci_exchange with opcode 0xFC00, answered by a vendor-specific event.
int hci_vendor_exchange(const uint8_t *params, size_t length, uint8_t *reply, size_t *reply_length);

// Sends an already built command (opcode, length, parameters) through the
// current device. 0, or -1 with errno after one line on standard error
// naming the command and the system's reason.
int hci_send(const uint8_t *command, size_t length);
// Reads events into event (kEventBufferSize bytes) until one has event_code
// and, unless opcode is kAnyOpcode, is a Command Complete of that opcode.
// *out_length (optional) gets read_event's out length. 0, or -1 line gone.
int hci_wait_event(int event_code, int opcode, uint8_t *event, size_t *out_length);
// Sends a command that has no parameters. hci_send's result.
int hci_send_no_params(uint16_t opcode);
// Both steps for a command with no parameters awaiting its Command Complete.
int hci_command_complete(uint16_t opcode, uint8_t *event, size_t *out_length);

// A bring-up's way back to a controller an earlier run left at another
// speed: called when the HCI Reset it was armed for got no answer within the
// wait limit. 0 with a Reset's Command Complete in event (kEventBufferSize
// bytes) and its length in *out_length, or -1.
using HciResetRecovery = int (*)(uint8_t *event, size_t *out_length);
// Arms recovery (null: none) for the next hci_reset only.
void hci_arm_reset_recovery(HciResetRecovery recovery);

// Sends HCI Reset and waits for its Command Complete as hci_command_complete.
// When a recovery is armed and a wait limit is set, a wait that runs out
// calls it before anything is said; if it finds nothing, the wait's one line
// is said as without it. 0, or -1 (errno ENOTCONN).
int hci_reset(uint8_t *event, size_t *out_length);

// Sends HCI Reset and waits at most bound_ms for its Command Complete, saying
// nothing when none comes in time. 0; -1 with errno ETIMEDOUT (no answer in
// time) or ENOTCONN (line gone).
int hci_reset_within(uint64_t bound_ms, uint8_t *event, size_t *out_length);

// 3 when no device is open; 0; -1 line gone or a reply too short to hold them.
int read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                       uint8_t *lmp_version, uint16_t *lmp_subversion, bool print);
// name: a zeroed buffer of at least 249 bytes, or null.
int read_local_name(char *name, uint8_t *length, bool print);

// The printed name of a company identifier, "<Unknown>" for others.
const char *hci_manufacturer_name(uint16_t company);
// The printed name of an HCI version, "NULL" past the table.
const char *hci_version_name(uint8_t version);
