// SPDX-License-Identifier: Apache-2.0
// The one current device: its name, handle, open flag and operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct TransportOps {
  int (*write_bytewise)(int handle, const uint8_t *bytes, size_t length);
  int (*write_raw)(int handle, const uint8_t *bytes, size_t length);
  int (*poll_readable)(int handle);
  int (*send_command)(int handle, const uint8_t *bytes, size_t length);
  // Fills buffer with event code, parameter length N and N parameters. The
  // wait for the controller's bytes ends at deadline_ms on the monotonic
  // clock (base/deadline.h; 0: it waits as long as it takes): past it the
  // read fails with ETIMEDOUT, which ends a wait like a line that is gone.
  int (*read_event)(int handle, uint8_t *buffer, size_t capacity, size_t *out_length, uint64_t deadline_ms);
  int (*set_speed)(int handle, uint32_t speed);
  void (*close)(int handle);
  int (*flush)(int handle);
  void (*spam)(int handle);
  // Raw bytes of the vendor streams, outside the transport's framing. One
  // write of a packet the caller framed, without a drain: the count written
  // or -1. One read of up to length bytes, held to deadline_ms (0: none) and
  // ended by the user's interrupt: the count, 0 at end of file, or -1 with
  // errno (ETIMEDOUT, EINTR, the read's own); EOPNOTSUPP from a transport
  // that carries no byte stream.
  ssize_t (*write_once)(int handle, const uint8_t *bytes, size_t length);
  ssize_t (*read_raw)(int handle, uint8_t *into, size_t length, uint64_t deadline_ms);
};

inline constexpr size_t kTransportNameSize = 1024;
// Every caller of read_event passes a buffer this large.
inline constexpr size_t kEventBufferSize = 258;

// What the record's operations drive.
enum class TransportBinding : uint8_t { None, Uart, Driver };

struct Transport {
  char name[kTransportNameSize];
  int handle;
  int is_open;  // set by transport_bind, cleared by transport_mark_closed only
  TransportOps ops;
  TransportBinding bound_to;
};

// The process-wide record. Its operations are never null: until the first
// open they are stand-ins that fail with ENODEV and touch no descriptor.
extern Transport transport;

// Clears the record (no device, stand-in operations) and names it "<NONE>".
void transport_reset();

// Stand-in operations bound while no transport has been opened.
extern const TransportOps kUnboundTransportOps;

// Says on standard error that no device is open, as every command does.
void transport_say_not_open();
// How many times it has been said so far.
unsigned transport_not_open_said();
// True when a device is open; otherwise says so and returns false.
bool transport_open_or_say();

// Binds an opened transport: the last step of a successful open.
void transport_bind(const char *name, int handle, const TransportOps &ops, TransportBinding bound_to);
// The same for a UART.
void transport_bind(const char *name, int handle, const TransportOps &ops);

// The close operations' last step: the record is no longer open and bound to
// nothing; its name, handle and operations stay.
void transport_mark_closed();

// True for the errno of a failed read_event that means the line is gone (or
// that the read's bound ran out).
bool transport_line_gone(int err);

// True when a device is open and bound to kind.
bool transport_bound_to(TransportBinding kind);

// The open device was opened with a service caller's identity (base/caller_files.h):
// it is that caller's, and closed when the caller's request ends. Cleared by
// every bind and close.
void transport_mark_callers();
bool transport_callers();
