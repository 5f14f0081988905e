// SPDX-License-Identifier: Apache-2.0
// The one HCD record parser: the download, the fuzz target and the catalogue
// build's image check all read records through it.
#include "bcm/hcd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "hci/bcm_vendor.h"
#include "transport/h4.h"

namespace {

// Type byte (optional), opcode (2), length: what a record needs before its parameters.
constexpr size_t kRecordHead = 4;

// Reads until count bytes came, the source ended or failed.
ssize_t read_full(HcdByteSource source, void *context, uint8_t *destination, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = source(context, destination + done, count - done);
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// errno for a short read: the read's own error, else a malformed record.
int fail(ssize_t got, HcdRecordFault what, HcdRecordFault *fault) {
  if (got >= 0) errno = EBADMSG;
  *fault = what;
  return -1;
}

}  // namespace

int hcd_parse_record(HcdByteSource source, void *context, uint8_t *buffer, HcdRecordFault *fault) {
  *fault = HcdRecordFault::None;
  ssize_t got = read_full(source, context, buffer, kRecordHead);
  if (got == 0) return 0;
  if (got != static_cast<ssize_t>(kRecordHead)) return fail(got, HcdRecordFault::Corrupt, fault);

  size_t have = kRecordHead;
  if (buffer[0] != kH4Command) {
    // No type byte: the four bytes were opcode, length and the first parameter.
    memmove(buffer + 1, buffer, kRecordHead);
    buffer[0] = kH4Command;
    have = kRecordHead + 1;
  }

  if (buffer[2] != kBcmHcdOpcodeHigh) return fail(0, HcdRecordFault::NotVendor, fault);
  // The fourth byte read belongs to the next record: the stream cannot be followed.
  if (have > static_cast<size_t>(buffer[3]) + kRecordHead) return fail(0, HcdRecordFault::NoParameters, fault);

  size_t length = static_cast<size_t>(buffer[3]) + kRecordHead;
  if (length > have) {
    got = read_full(source, context, buffer + have, length - have);
    if (got != static_cast<ssize_t>(length - have)) return fail(got, HcdRecordFault::Cut, fault);
  }
  return static_cast<int>(length);
}

void hcd_record_fault_text(HcdRecordFault fault, char *text, size_t size) {
  switch (fault) {
    case HcdRecordFault::None: snprintf(text, size, "%s", ""); return;
    case HcdRecordFault::Corrupt: snprintf(text, size, "%s", "HCD file corrupt!"); return;
    case HcdRecordFault::NotVendor: snprintf(text, size, "HCI command is messed up: %d", EBADMSG); return;
    case HcdRecordFault::NoParameters:
      snprintf(text, size, "%s", "HCD record without type byte has no parameters");
      return;
    case HcdRecordFault::Cut: snprintf(text, size, "%s", "Packet read FAILED"); return;
  }
  text[0] = '\0';
}

bool hcd_record_fault_is_cut(HcdRecordFault fault) {
  return fault == HcdRecordFault::Corrupt || fault == HcdRecordFault::Cut;
}

int hcd_read_record(HcdByteSource source, void *context, uint8_t *buffer) {
  HcdRecordFault fault;
  int length = hcd_parse_record(source, context, buffer, &fault);
  if (length < 0) {
    char text[64];
    hcd_record_fault_text(fault, text, sizeof text);
    tlog_error("%s", text);
  }
  return length;
}
