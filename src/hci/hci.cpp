// SPDX-License-Identifier: Apache-2.0
#include "hci/hci.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "base/deadline.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/terminal_writer.h"
#include "hci/bcm_vendor.h"
#include "tarnwick_settings.h"
#include "transport/h4.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

namespace {

constexpr size_t kLocalNameMax = 248;
// A Command Complete's parameters from its opcode on: opcode (2) and status.
constexpr size_t kCompleteOpcodeAndStatus = 3;

// The standard commands the program names in its messages; vendor rows
// come from their vendor's header.
constexpr HciCommandRow kCommandRows[] = {
    {kOpReset, "HCI Reset", kCompleteFixedParameters},  // the status
    {kOpSetEventFilter, "Set Event Filter", 0},
    {kOpWriteLocalName, "Write Local Name", 0},
    {kOpReadLocalName, "Read Local Name", kCompleteFixedParameters},  // the name runs to N
    {kOpWriteScanEnable, "Write Scan Enable", 0},
    {kOpReadLocalVersion, "Read Local Version", kCompleteFixedParameters + kVersionLmpSubversion + 2},
    {kOpReadBdAddr, "Read BD_ADDR", kCompleteFixedParameters + kBdAddrLength},
    {kOpEnableDut, "Enable Device Under Test Mode", 0},
};

// Every table of named commands; the first row of an opcode wins.
constexpr std::span<const HciCommandRow> kCommandTables[] = {kCommandRows, kBcmCommandRows};

const HciCommandRow *command_row(uint16_t opcode) {
  for (std::span<const HciCommandRow> table : kCommandTables)
    for (const HciCommandRow &row : table)
      if (row.opcode == opcode) return &row;
  return nullptr;
}

struct CompanyName {
  uint16_t company;
  const char *name;
};

// Company identifiers of the Bluetooth SIG assigned numbers that boards use.
constexpr CompanyName kCompanyNames[] = {
    {10, "CSR"},
    {13, "Texas Instruments"},
    {kBcmCompanyId, "Broadcom"},
    {settings::kKolvaCompanyId, "Kolva"},
};

// HCI versions by number: 0 is 1.0B, 8 is 4.2.
constexpr const char *kVersionNames[] = {"1.0B", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1", "4.2"};

bool matches(const uint8_t *event, size_t parameters, int event_code, int opcode) {
  if (event[0] != event_code) return false;
  if (opcode == kAnyOpcode) return true;
  return parameters >= kCompleteOpcodeAndStatus && get_le16(event + kCompleteOpcodeOffset) == opcode;
}

// Reply parameters (N) held by the event in event.
size_t parameter_count(const uint8_t *event) { return event[1]; }

int reply_too_short(const char *what, size_t have) {
  term_printf(stderr, "Reply to %s is too short (%zu parameter bytes).\n", what, have);
  errno = EBADMSG;
  return -1;
}

// What one wait is for: the event code, the Command Complete's opcode
// (kAnyOpcode: any), the command it answers (kAnyOpcode: none known), and
// its deadline under the wait limit (0: none).
// quiet: running out of time says nothing and leaves errno ETIMEDOUT, for a
// caller that tries something else first.
struct Awaited {
  int event_code;
  int opcode;
  int answers;
  uint64_t deadline_ms;
  bool quiet = false;
};

Awaited awaited(int event_code, int opcode, int answers) {
  return {event_code, opcode, answers, wait_limit_deadline_ms()};
}

// The next HCI Reset's recovery, armed by a bring-up.
HciResetRecovery reset_recovery = nullptr;

// Reads the next event into a zeroed buffer; read_event's result. Every
// read of a wait shares the wait's deadline, so events that never match
// cannot hold it open past the limit; once it has passed, bytes already
// there are not read either.
int read_next_event(const Awaited &wait, uint8_t *event, size_t *length) {
  memset(event, 0, kEventBufferSize);
  *length = 0;
  if (wait.deadline_ms != 0 && ms_left(wait.deadline_ms) == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return transport.ops.read_event(transport.handle, event, kEventBufferSize, length, wait.deadline_ms);
}

// "HCI Reset (0x0C03)", or "command 0xFC99" for one without a name.
std::string command_label(uint16_t opcode) {
  char label[64];
  if (const HciCommandRow *row = command_row(opcode))
    snprintf(label, sizeof label, "%s (0x%04X)", row->name, opcode);
  else
    snprintf(label, sizeof label, "command 0x%04X", opcode);
  return label;
}

// The one line of a wait that ran out of time, naming what it waited for.
void say_expired(const Awaited &wait) {
  char what[96];
  if (wait.answers != kAnyOpcode) {
    snprintf(what, sizeof what, "answer to %s", command_label(static_cast<uint16_t>(wait.answers)).c_str());
  } else if (wait.event_code == kEventCommandComplete) {
    snprintf(what, sizeof what, "Command Complete");
  } else {
    snprintf(what, sizeof what, "event 0x%02X", wait.event_code);
  }
  wait_limit_say(what);
}

int say_lost(const Awaited &wait, int err) {
  if (err == ETIMEDOUT && wait.quiet) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (err == ETIMEDOUT)
    say_expired(wait);
  else
    fprintf(stderr, "Lost the controller while waiting for event 0x%02X.\n", wait.event_code);
  errno = ENOTCONN;
  return -1;
}

// Standard: the first event of event_code (a Command Complete of opcode).
int wait_matching(const Awaited &wait, uint8_t *event, size_t *length) {
  for (;;) {
    if (read_next_event(wait, event, length) != 0) {
      if (transport_line_gone(errno)) return say_lost(wait, errno);
      continue;  // a malformed packet: its bytes are not an event to look at
    }
    if (matches(event, parameter_count(event), wait.event_code, wait.opcode)) return 0;
  }
}

// Vendor: the next Command Complete, whatever its opcode.
int wait_next_complete(const Awaited &wait, uint8_t *event, size_t *length) {
  for (;;) {
    if (read_next_event(wait, event, length) != 0 && errno == ETIMEDOUT) say_expired(wait);
    if (*length < kCompleteFixedParameters) {
      errno = EIO;
      tlog_error("EVNT: Empty");
      return -1;
    }
    if (event[0] == kEventCommandComplete) return 0;
    tlog_error("EVNT: Previous command did not complete yet: %02X", event[0]);
  }
}

// Query: the next Command Complete; reads without an event are skipped.
int wait_next_complete_quietly(const Awaited &wait, uint8_t *event, size_t *length) {
  do {
    if (read_next_event(wait, event, length) != 0 && transport_line_gone(errno)) {
      if (errno == ETIMEDOUT)
        say_expired(wait);
      else
        tlog_error("Lost the controller while waiting for event 0x%02X.", kEventCommandComplete);
      errno = ENOTCONN;
      return -1;
    }
  } while (event[0] != kEventCommandComplete);
  return 0;
}

// A reply is held to the minimum of the command it answers; a wait for any
// opcode that names no command (hci_exchange prints what came) checks nothing.
int check_reply_length(const uint8_t *event, int answers) {
  if (answers == kAnyOpcode) return 0;
  const HciCommandRow *row = command_row(static_cast<uint16_t>(answers));
  size_t n = parameter_count(event);
  if (row && n < row->parameters) return reply_too_short(row->name, n);
  return 0;
}

}  // namespace

const char *hci_manufacturer_name(uint16_t company) {
  for (const CompanyName &row : kCompanyNames)
    if (row.company == company) return row.name;
  return "<Unknown>";
}

const char *hci_version_name(uint8_t version) {
  return version < std::size(kVersionNames) ? kVersionNames[version] : "NULL";
}

int hci_send(const uint8_t *command, size_t length) {
  int sent = transport.ops.send_command(transport.handle, command, length);
  if (sent == 0) return 0;
  // No answer can come to a command that did not go out: say why at once.
  int err = sent < 0 && errno != 0 ? errno : EIO;
  uint16_t opcode = length >= 2 ? get_le16(command) : 0;
  fprintf(stderr, "Could not send %s: %s.\n", command_label(opcode).c_str(), strerror(err));
  errno = err;
  return -1;
}

int hci_check_complete_fits(const uint8_t *event, uint16_t opcode) {
  if (event[kCompletePacketsOffset] == 1 && get_le16(event + kCompleteOpcodeOffset) == opcode &&
      event[kCompleteStatusOffset] == 0)
    return 0;
  errno = EBADMSG;
  tlog_error("EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", event[0],
             event[1], event[2], event[3], event[4], event[5], opcode);
  return -1;
}

size_t hci_complete_minimum(uint16_t opcode) {
  const HciCommandRow *row = command_row(opcode);
  return row ? row->parameters : 0;
}

size_t hci_build_command(uint8_t *packet, uint16_t opcode, const uint8_t *params, size_t length) {
  if (length > kHciMaxParameters) {
    errno = EINVAL;
    return 0;
  }
  packet[0] = kH4Command;
  put_le16(packet + 1, opcode);
  packet[3] = static_cast<uint8_t>(length);
  if (length) memcpy(packet + kCommandPacketHeader, params, length);
  return kCommandPacketHeader + length;
}

namespace {

// The wait itself; the reply's length is checked as a reply to length_of,
// and a wait that runs out names the command wait.answers.
int wait_complete_for(const Awaited &wait, CompleteWait style, int length_of, uint8_t *event, size_t *out_length) {
  const int opcode = wait.opcode;
  size_t length = 0;
  int status = 0;
  switch (style) {
    case CompleteWait::Standard:
      status = wait_matching(wait, event, &length);
      break;
    case CompleteWait::Vendor:
      status = wait_next_complete(wait, event, &length);
      break;
    case CompleteWait::Query:
    case CompleteWait::QueryTake:
      status = wait_next_complete_quietly(wait, event, &length);
      break;
  }
  if (status == 0 && (style == CompleteWait::Vendor || style == CompleteWait::Query))
    status = hci_check_complete_fits(event, static_cast<uint16_t>(opcode));
  if (status == 0) status = check_reply_length(event, length_of);
  if (status == 0 && out_length) *out_length = length;
  return status;
}

int wait_complete(CompleteWait style, int opcode, int length_of, int answers, uint8_t *event, size_t *out_length) {
  return wait_complete_for(awaited(kEventCommandComplete, opcode, answers), style, length_of, event, out_length);
}

// Any event: Command Completes go through the one Command Complete wait.
int wait_event_answering(int event_code, int opcode, int answers, uint8_t *event, size_t *out_length) {
  if (event_code == kEventCommandComplete)
    return wait_complete(CompleteWait::Standard, opcode, opcode, answers, event, out_length);
  size_t length = 0;
  if (wait_matching(awaited(event_code, opcode, answers), event, &length) != 0) return -1;
  if (out_length) *out_length = length;
  return 0;
}

}  // namespace

int hci_wait_complete(CompleteWait style, int opcode, uint8_t *event, size_t *out_length) {
  return wait_complete(style, opcode, opcode, opcode, event, out_length);
}

int hci_wait_reply(uint16_t sent_opcode, uint8_t *event, size_t *out_length) {
  return wait_complete(CompleteWait::Standard, kAnyOpcode, sent_opcode, sent_opcode, event, out_length);
}

int hci_wait_event(int event_code, int opcode, uint8_t *event, size_t *out_length) {
  return wait_event_answering(event_code, opcode, opcode, event, out_length);
}

// The transport adds the type byte itself.
int send_packet(const uint8_t *packet, size_t length) { return hci_send(packet + 1, length - 1); }

int hci_send_no_params(uint16_t opcode) {
  uint8_t packet[kCommandPacketHeader];
  return send_packet(packet, hci_build_command(packet, opcode, nullptr, 0));
}

int hci_command_complete(uint16_t opcode, uint8_t *event, size_t *out_length) {
  if (hci_send_no_params(opcode) != 0) return -1;
  return hci_wait_event(kEventCommandComplete, opcode, event, out_length);
}

void hci_arm_reset_recovery(HciResetRecovery recovery) { reset_recovery = recovery; }

int hci_reset_within(uint64_t bound_ms, uint8_t *event, size_t *out_length) {
  Awaited wait = awaited(kEventCommandComplete, kOpReset, kOpReset);
  wait.deadline_ms = deadline_after_ms(bound_ms);
  wait.quiet = true;
  hci_send_no_params(kOpReset);
  return wait_complete_for(wait, CompleteWait::Standard, kOpReset, event, out_length);
}

int hci_reset(uint8_t *event, size_t *out_length) {
  HciResetRecovery recovery = reset_recovery;
  reset_recovery = nullptr;  // the first reset only
  if (!recovery || wait_limit_ms() == 0) return hci_command_complete(kOpReset, event, out_length);

  // The same bytes and the same wait; only running out of time goes to the recovery.
  Awaited wait = awaited(kEventCommandComplete, kOpReset, kOpReset);
  wait.quiet = true;
  hci_send_no_params(kOpReset);
  if (wait_complete_for(wait, CompleteWait::Standard, kOpReset, event, out_length) == 0) return 0;
  if (errno != ETIMEDOUT) return -1;
  if (recovery(event, out_length) == 0) return 0;
  say_expired(wait);
  errno = ENOTCONN;
  return -1;
}

int hci_exchange(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply,
                 size_t *reply_length, int event_code) {
  if (length > kHciMaxParameters) {
    fputs("Invalid packet size specified. Ignoring command.", stderr);
    return 1;
  }
  uint8_t packet[kCommandPacketMax];
  if (send_packet(packet, hci_build_command(packet, opcode, params, length)) != 0) return -1;
  if (!reply) return 0;

  uint8_t buffer[kEventBufferSize];
  if (wait_event_answering(event_code, kAnyOpcode, opcode, buffer, nullptr) != 0) return -1;
  size_t n = parameter_count(buffer);
  memcpy(reply, buffer + 2, n);
  if (reply_length) *reply_length = n;
  return 0;
}

int hci_vendor_exchange(const uint8_t *params, size_t length, uint8_t *reply, size_t *reply_length) {
  return hci_exchange(kVendorOpcode, params, length, reply, reply_length, kEventVendor);
}

int read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                       uint8_t *lmp_version, uint16_t *lmp_subversion, bool print) {
  if (!transport_open_or_say()) return 3;
  uint8_t event[kEventBufferSize];
  if (hci_command_complete(kOpReadLocalVersion, event, nullptr) != 0) return -1;
  const uint8_t *fields = event + kCompleteReturnOffset;
  const uint8_t version = fields[kVersionHciVersion];
  const uint16_t revision = get_le16(fields + kVersionHciRevision);
  const uint8_t lmp = fields[kVersionLmpVersion];
  const uint16_t company = get_le16(fields + kVersionManufacturer);
  const uint16_t subversion = get_le16(fields + kVersionLmpSubversion);
  if (print) {
    printf("Radio Manufacturer:            %s\n", hci_manufacturer_name(company));
    printf("Bluetooth HCI Specification:   %s\n", hci_version_name(version));
    printf("Bluetooth HCI Revision:        0x%02X%02X\n", revision >> 8, revision & 0xFF);
    printf("Bluetooth LMP Version:         0x%02X\n", lmp);
    printf("Bluetooth LMP Subversion:      0x%02X%02X\n", subversion >> 8, subversion & 0xFF);
  }
  if (manufacturer) *manufacturer = company;
  if (hci_version) *hci_version = version;
  if (hci_revision) *hci_revision = revision;
  if (lmp_version) *lmp_version = lmp;
  if (lmp_subversion) *lmp_subversion = subversion;
  return 0;
}

int read_local_name(char *name, uint8_t *length, bool print) {
  if (!transport_open_or_say()) return 3;
  uint8_t event[kEventBufferSize];
  if (hci_command_complete(kOpReadLocalName, event, nullptr) != 0) return -1;
  size_t n = parameter_count(event);

  // The name ends at its zero, at 248 characters, or where the event ends.
  const char *text = reinterpret_cast<const char *>(event + kCompleteReturnOffset);
  size_t room = n - kCompleteFixedParameters;
  size_t size = strnlen(text, room < kLocalNameMax ? room : kLocalNameMax);
  char copy[kLocalNameMax + 1];
  memcpy(copy, text, size);
  copy[size] = '\0';
  if (print) printf("Local Name: %s\n", copy);
  if (name) memcpy(name, copy, size);
  if (length) *length = static_cast<uint8_t>(size);
  return 0;
}
