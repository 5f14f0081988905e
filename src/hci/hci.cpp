#include "hci/hci.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/numbers.h"
#include "tarnwick_settings.h"
#include "transport/transport.h"

namespace {

constexpr size_t kCommandHeader = 3;
constexpr size_t kLocalNameMax = 248;

struct CompanyName {
  uint16_t company;
  const char *name;
};

// Company identifiers of the Bluetooth SIG assigned numbers that boards use.
constexpr CompanyName kCompanyNames[] = {
    {10, "CSR"},
    {13, "Texas Instruments"},
    {15, "Broadcom"},
    {settings::kKolvaCompanyId, "Kolva"},
};

// HCI versions by number: 0 is 1.0B, 8 is 4.2.
constexpr const char *kVersionNames[] = {"1.0B", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1", "4.2"};

bool line_gone(int err) { return err == ENOTCONN || err == ENODEV; }

bool matches(const uint8_t *event, size_t parameters, int event_code, int opcode) {
  if (event[0] != event_code) return false;
  if (opcode == kAnyOpcode) return true;
  return parameters >= kCompleteStatusOffset - 2 && get_le16(event + kCompleteOpcodeOffset) == opcode;
}

// Reply parameters (N) held by a Command Complete in event.
size_t parameter_count(const uint8_t *event) { return event[1]; }

int reply_too_short(const char *what, size_t have) {
  fprintf(stderr, "Reply to %s is too short (%zu parameter bytes).\n", what, have);
  errno = EBADMSG;
  return -1;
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
  return transport.ops.send_command(transport.handle, command, length);
}

int hci_wait_event(int event_code, int opcode, uint8_t *event, size_t *out_length) {
  for (;;) {
    size_t length = 0;
    if (transport.ops.read_event(transport.handle, event, kEventBufferSize, &length) != 0) {
      if (line_gone(errno)) {
        fprintf(stderr, "Lost the controller while waiting for event 0x%02X.\n", event_code);
        errno = ENOTCONN;
        return -1;
      }
      continue;  // a malformed packet: its bytes are not an event to look at
    }
    if (matches(event, parameter_count(event), event_code, opcode)) {
      if (out_length) *out_length = length;
      return 0;
    }
  }
}

int hci_send_no_params(uint16_t opcode) {
  uint8_t command[kCommandHeader];
  put_le16(command, opcode);
  command[2] = 0;
  return hci_send(command, sizeof command);
}

int hci_command_complete(uint16_t opcode, uint8_t *event, size_t *out_length) {
  hci_send_no_params(opcode);
  return hci_wait_event(kEventCommandComplete, opcode, event, out_length);
}

int hci_exchange(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply,
                 size_t *reply_length, int event_code) {
  if (length > kHciMaxParameters) {
    fputs("Invalid packet size specified. Ignoring command.", stderr);
    return 1;
  }
  uint8_t buffer[kEventBufferSize];
  put_le16(buffer, opcode);
  buffer[2] = static_cast<uint8_t>(length);
  if (length) memcpy(buffer + kCommandHeader, params, length);
  hci_send(buffer, length + kCommandHeader);
  if (!reply) return 0;

  if (hci_wait_event(event_code, kAnyOpcode, buffer, nullptr) != 0) return -1;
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
  // Return parameters run to the subversion at event bytes 12-13.
  if (parameter_count(event) < 12) return reply_too_short("Read Local Version", parameter_count(event));

  const uint8_t version = event[6];
  const uint16_t revision = get_le16(event + 7);
  const uint8_t lmp = event[9];
  const uint16_t company = get_le16(event + 10);
  const uint16_t subversion = get_le16(event + 12);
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
  if (n < kCompleteReturnOffset - 2) return reply_too_short("Read Local Name", n);

  // The name ends at its zero, at 248 characters, or where the event ends.
  const char *text = reinterpret_cast<const char *>(event + kCompleteReturnOffset);
  size_t room = n - (kCompleteReturnOffset - 2);
  size_t size = strnlen(text, room < kLocalNameMax ? room : kLocalNameMax);
  char copy[kLocalNameMax + 1];
  memcpy(copy, text, size);
  copy[size] = '\0';
  if (print) printf("Local Name: %s\n", copy);
  if (name) memcpy(name, copy, size);
  if (length) *length = static_cast<uint8_t>(size);
  return 0;
}
