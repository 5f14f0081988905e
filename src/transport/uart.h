// SPDX-License-Identifier: Apache-2.0
// The UART transport: a terminal device opened by path, H4 framing.
//
// read_event failures carry errno ENOTCONN when the line itself is gone (end
// of file, or EIO and friends from a UART that went away); waits stop on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "base/caller_files.h"
#include "transport/transport.h"

// Opens the terminal at name (cut to kUartNameField - 1 bytes) at speed and
// binds the record. 0, or -1 with the record unchanged and the reason logged.
// who: the configured UART is the service's; a line a command names is
// opened for its caller (base/caller_files.h).
int uart_open(const char *name, uint32_t speed, OpenFor who = OpenFor::Caller);

// Logs "CTS is ASSERTED/DEASSERTED" and returns the CTS bit; -1 when the
// modem bits cannot be read (a pty has none).
int uart_report_cts(int handle);

// The name field of the lookup, terminator included.
inline constexpr size_t kUartNameField = 96;
// Longest record name text kept, of the 1024-byte field.
inline constexpr size_t kUartRecordNameMax = 1022;

// The operations, in slot order (the last, read_raw, is uart_read_within below).
int uart_write_bytewise(int handle, const uint8_t *bytes, size_t length);
int uart_write_raw(int handle, const uint8_t *bytes, size_t length);
int uart_poll_readable(int handle);
int uart_send_command(int handle, const uint8_t *bytes, size_t length);
// Reads the next event; its reads end at deadline_ms (0: none) with ETIMEDOUT.
int uart_get_hci_event(int handle, uint8_t *buffer, size_t capacity, size_t *out_length, uint64_t deadline_ms);
int uart_set_speed(int handle, uint32_t speed);
void uart_close(int handle);
int uart_flush(int handle);
// Writes the spam byte until the user interrupts it (base/interrupt.h).
void uart_spam(int handle);
// One write(2) of the whole packet, retried after a signal that wrote
// nothing; no drain.
ssize_t uart_write_once(int handle, const uint8_t *bytes, size_t length);

extern const TransportOps kUartOps;

// One read of up to length bytes of the line, the read_raw operation: held
// to deadline_ms (0: none) and ended by a user's interrupt as the event reads
// are, other signals sat out. The count read, 0 at end of file, or -1 with
// errno (ETIMEDOUT, EINTR, the read's own).
ssize_t uart_read_within(int handle, uint8_t *into, size_t length, uint64_t deadline_ms);

// True when the current device is an open UART (its handle is a live terminal).
bool uart_is_current();
