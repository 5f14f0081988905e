// Temporary stand-ins for functions other modules provide; removed as each lands.
#include <cerrno>
#include <cstring>

#include "hci/hci.h"
#include "platform/catalogue.h"
#include "platform/identify.h"
#include "transport/transport.h"

int hci_exchange(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply,
                 size_t *reply_length, int event_code) {
  uint8_t buffer[kEventBufferSize] = {};
  if (length > 255) return 1;
  buffer[0] = static_cast<uint8_t>(opcode);
  buffer[1] = static_cast<uint8_t>(opcode >> 8);
  buffer[2] = static_cast<uint8_t>(length);
  if (length) memcpy(buffer + 3, params, length);
  transport.ops.send_command(transport.handle, buffer, length + 3);
  if (!reply) return 0;
  for (;;) {
    size_t n = 0;
    memset(buffer, 0, sizeof buffer);
    if (transport.ops.read_event(transport.handle, buffer, sizeof buffer, &n) != 0) return -1;
    if (buffer[0] == event_code) break;
  }
  memcpy(reply, buffer + 2, buffer[1]);
  *reply_length = buffer[1];
  return 0;
}

int hci_vendor_exchange(const uint8_t *params, size_t length, uint8_t *reply, size_t *reply_length) {
  return hci_exchange(0xFC00, params, length, reply, reply_length, 0xFF);
}

const char *platform_product_hash() { return nullptr; }
const char *platform_chip_name() { return nullptr; }
int32_t platform_manufacturer() { return -1; }
const char *default_firmware_name() { return nullptr; }
int32_t firmware_image_read(uint32_t, uint8_t *) { return -1; }
