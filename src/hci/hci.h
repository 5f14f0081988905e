// HCI command exchange over the current transport.
#pragma once

#include <cstddef>
#include <cstdint>

int hci_exchange(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply,
                 size_t *reply_length, int event_code);
int hci_vendor_exchange(const uint8_t *params, size_t length, uint8_t *reply, size_t *reply_length);
int read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                       uint8_t *lmp_version, uint16_t *lmp_subversion, bool print);
int read_local_name(char *name, uint8_t *length, bool print);
