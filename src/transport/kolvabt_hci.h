// SPDX-License-Identifier: Apache-2.0
// The kernel HCI driver transport: H4 packets through the pipes of the
// driver service "KolvaBTHci", reached by a registry driver connection.
//
// read_event failures carry errno ENOTCONN when the driver's read method
// failed (the driver went away, or the transport is not open), so waits stop
// on it as on a lost UART line; ETIMEDOUT when its answer did not come
// by the read's deadline; EBADMSG for a packet that is not one event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/driver_pipes.h"
#include "platform/registry.h"
#include "transport/transport.h"

// Longest H4 packet write_raw sends, and the first command length refused.
inline constexpr size_t kKolvabtMaxPacket = 1030;
inline constexpr size_t kKolvabtCommandLimit = 260;
// The code the routines return for "not opened" and a failed packet write.
inline constexpr uint32_t kKolvabtGeneralFailure = kDriverError;

// Opens the transport and binds the record ("KolvaBT HCI device", handle 0).
// 0, or the driver's code with the record left alone.
int kolvabt_device_open();
void kolvabt_device_close(int handle);

// Makes sure a driver connection exists, waiting without a time limit for
// the service to register. A driver return code.
uint32_t kolvabt_hci_connect();
uint32_t kolvabt_hci_open();
uint32_t kolvabt_hci_close();
// count descriptors whose packets lie in segment (see driver_pipes.h).
uint32_t kolvabt_hci_write(uint32_t count, const PipeDescriptor *descriptors, uint8_t *segment,
                           size_t segment_length);
// Fills segment and results (count each) from the driver; retries a read
// the driver reports as aborted. The driver's answer is held to deadline_ms
// (0: none); past it the read fails and *timed_out (optional) is set.
// *transferred (optional): the segment bytes the driver handed over.
uint32_t kolvabt_hci_read(uint32_t count, const PipeDescriptor *descriptors, PipeResult *results,
                          uint8_t *segment, size_t segment_length, uint64_t deadline_ms,
                          bool *timed_out = nullptr, size_t *transferred = nullptr);

// The record's operations.
int kolvabt_write_packet(int handle, const uint8_t *bytes, size_t length);
int kolvabt_send_command(int handle, const uint8_t *bytes, size_t length);
int kolvabt_io_get_hci_event(int handle, uint8_t *buffer, size_t capacity, size_t *out_length,
                             uint64_t deadline_ms);

extern const TransportOps kKolvabtOps;

// The registry's first-match callback; context is the waiting run loop.
void DeviceFoundCB(void *context, RegistryIterator *iterator);

// Tests only: drops the connection and the opened flag and sets both
// sequence numbers back to 0, as at program start.
void kolvabt_hci_reset_state();

// N when the open driver transport is the kernel's own HCI user channel on
// hciN (hci-user:N), else -1.
int kolvabt_hci_kernel_index();
// The kernel's driver keeps the host's speed of the line it holds: a command
// that would change the controller's UART speed there is refused. True (with
// the message on standard error and in the log) when what must not run.
bool kolvabt_refuse_speed_change(const char *what);
// Tests only: the next write and the expected read sequence numbers.
uint8_t kolvabt_hci_write_sequence();
uint8_t kolvabt_hci_read_sequence();
