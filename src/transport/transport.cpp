// SPDX-License-Identifier: Apache-2.0
#include "transport/transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace {

int unbound_fail(const char *op) {
  tlog_error("%s: no device has been opened", op);
  errno = ENODEV;
  return -1;
}

int unbound_write_bytewise(int, const uint8_t *, size_t) { return unbound_fail("write_bytewise"); }
int unbound_write_raw(int, const uint8_t *, size_t) { return unbound_fail("write_raw"); }
// Zero rather than -1: with no device there is simply nothing to read, so errno and the log stay
// untouched.
int unbound_poll_readable(int) { return 0; }
int unbound_send_command(int, const uint8_t *, size_t) { return unbound_fail("send_command"); }
int unbound_read_event(int, uint8_t *, size_t, size_t *, uint64_t) { return unbound_fail("read_event"); }
int unbound_set_speed(int, uint32_t) { return unbound_fail("set_speed"); }
void unbound_close(int) { transport_mark_closed(); }
int unbound_flush(int) { return unbound_fail("flush"); }
void unbound_spam(int) { unbound_fail("spam"); }
ssize_t unbound_write_once(int, const uint8_t *, size_t) { return unbound_fail("write_once"); }
ssize_t unbound_read_raw(int, uint8_t *, size_t, uint64_t) { return unbound_fail("read_raw"); }

}  // namespace

// Filled by position, so the order must follow TransportOps; entries with the same signature would
// swap without a compile error.
const TransportOps kUnboundTransportOps = {
    unbound_write_bytewise, unbound_write_raw, unbound_poll_readable,
    unbound_send_command,   unbound_read_event, unbound_set_speed,
    unbound_close,          unbound_flush,      unbound_spam,
    unbound_write_once,     unbound_read_raw,
};

Transport transport = {{0}, 0, 0, kUnboundTransportOps, TransportBinding::None};

namespace {
bool opened_for_caller = false;
}  // namespace

void transport_reset() {
  transport = Transport{{0}, 0, 0, kUnboundTransportOps, TransportBinding::None};
  opened_for_caller = false;
  snprintf(transport.name, sizeof transport.name, "%s", "<NONE>");
}

namespace {
// Counts for the whole process; transport_reset leaves it alone.
unsigned not_open_said = 0;
}  // namespace

void transport_say_not_open() {
  fputs("Device not open yet, use 'device' to open it.\n", stderr);
  not_open_said++;
}

unsigned transport_not_open_said() { return not_open_said; }

bool transport_open_or_say() {
  if (transport.is_open) return true;
  transport_say_not_open();
  return false;
}

void transport_bind(const char *name, int handle, const TransportOps &ops, TransportBinding bound_to) {
  snprintf(transport.name, sizeof transport.name, "%s", name);
  transport.ops = ops;
  transport.handle = handle;
  transport.bound_to = bound_to;
  transport.is_open = bound_to != TransportBinding::None;
  // Each bind drops the mark, so transport_mark_callers has to come after it, as in uart_open.
  opened_for_caller = false;
}

void transport_bind(const char *name, int handle, const TransportOps &ops) {
  transport_bind(name, handle, ops, TransportBinding::Uart);
}

void transport_mark_closed() {
  transport.is_open = 0;
  transport.bound_to = TransportBinding::None;
  opened_for_caller = false;
}

void transport_mark_callers() { opened_for_caller = transport.is_open; }
bool transport_callers() { return transport.is_open && opened_for_caller; }

bool transport_bound_to(TransportBinding kind) { return transport.is_open && transport.bound_to == kind; }

// The UART reader turns end of file, EIO and an interrupt into ENOTCONN, so they count here too;
// EINVAL for a short buffer does not.
bool transport_line_gone(int err) { return err == ENOTCONN || err == ENODEV || err == ETIMEDOUT; }
