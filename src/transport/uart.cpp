// SPDX-License-Identifier: Apache-2.0
#include "transport/uart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "base/deadline.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/terminal_writer.h"
#include "transport/wait_limit.h"
#include "transport/uart_line.h"
#include "transport/h4.h"
#include "transport/uart_io.h"
#include "transport/uart_owner.h"

namespace {

constexpr uint8_t kSpamByte = 0xAA;

// Data packets the transport reads and drops: header length and where its
// payload length sits.
struct H4DataKind {
  uint8_t type;
  size_t header_length;
  size_t length_offset;
  size_t length_size;
};
constexpr H4DataKind kDataKinds[] = {
    {kH4Acl, 4, 2, 2},
    {kH4Sco, 3, 2, 1},
};

const H4DataKind *data_kind(uint8_t type) {
  for (const H4DataKind &k : kDataKinds)
    if (k.type == type) return &k;
  return nullptr;
}

// When the reads of the current event must end (0: they wait as long as it takes).
uint64_t event_deadline_ms = 0;

// A signal during a wait is not an answer, so the wait goes on, unless the
// user interrupted it (base/interrupt.h).
bool retry_after_signal(ssize_t r) { return r < 0 && errno == EINTR && !interrupt_requested(); }

// One read of the line, held to deadline_ms (0: none): past it the read fails
// with ETIMEDOUT. An interrupt fails it with EINTR, also one that came before
// the read began.
ssize_t read_within(int fd, void *into, size_t length, uint64_t deadline_ms) {
  if (deadline_ms != 0 && uart_io_wait_readable(fd, deadline_ms) != 1) return -1;
  if (interrupt_requested()) {
    errno = EINTR;
    return -1;
  }
  return uart_io_read(fd, static_cast<uint8_t *>(into), length);
}

// One read of the current event's bytes.
ssize_t read_line(int fd, void *into, size_t length) { return read_within(fd, into, length, event_deadline_ms); }

// Read failures that mean the line is gone rather than one bad packet. An
// interrupted wait ends as a lost line does, so every caller's lost-controller
// path ends the command.
bool gone_error(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF || err == EPIPE ||
         err == ECONNRESET || err == ENOTCONN || err == EINTR;
}

// Reads exactly length bytes, each read asking for what is still missing.
// Returns the last read's result when it fails (<= 0), else 1. errno then
// says why: EIO for an empty body, ENOTCONN for end of file (which leaves
// errno stale otherwise).
ssize_t read_fully(int fd, uint8_t *into, size_t length, bool *gone) {
  size_t done = 0;
  do {
    ssize_t r = read_line(fd, into + done, length - done);
    if (retry_after_signal(r)) continue;
    if (r < 1) {
      if (length == 0) {
        errno = EIO;  // an empty body is a malformed packet, the line is fine
        *gone = false;
      } else {
        if (r == 0) errno = ENOTCONN;
        *gone = gone_error(errno);
      }
      return r;
    }
    done += static_cast<size_t>(r);
  } while (done < length);
  return 1;
}

// A read past the wait limit is told once, by the wait that ran out.
void report_read_failure(bool gone, const char *what) {
  if (errno == ETIMEDOUT) return;
  term_perror(what);
  if (gone) errno = ENOTCONN;
}

int chunked_write(int handle, const uint8_t *data, size_t length, size_t chunk) {
  size_t done = 0;
  while (done < length) {
    size_t size = std::min(chunk, length - done);
    ssize_t w = uart_io_write(handle, data + done, size);
    if (w < 0 && errno == EINTR) continue;  // nothing written; a signal must not split a packet
    if (w <= 0) {
      tlog_error("Error writing %zu bytes %lu / %zu to device: %s", size,
                 static_cast<unsigned long>(done), length, strerror(errno));
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  // Under flow control a silent controller holds the output back for good.
  if (uart_line_drain_within(handle, wait_limit_ms()) < 0 && errno == ETIMEDOUT) {
    wait_limit_say("clear to send (CTS) for the output");
    return -1;
  }
  return 0;
}

// Reads and drops one ACL or SCO packet after its type byte.
int drop_data_packet(int handle, const H4DataKind &kind) {
  term_printf(stderr, "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n");
  uint8_t header[4];
  bool gone = false;
  ssize_t r = read_fully(handle, header, kind.header_length, &gone);
  if (r < 1) {
    report_read_failure(gone, "read() H4_HCI_DATA header");
    return -1;
  }
  size_t payload = kind.length_size == 2 ? get_le16(header + kind.length_offset)
                                         : header[kind.length_offset];
  std::vector<uint8_t> scratch(payload);
  r = read_fully(handle, scratch.data(), payload, &gone);
  if (r < 1) {
    report_read_failure(gone, "read() H4_HCI_DATA body");
    return -1;
  }
  return 0;
}

// Which error message an open failure maps onto.
enum class OpenStep { Resources, Lookup, Connect };

OpenStep open_failure_step(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return OpenStep::Resources;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return OpenStep::Lookup;
    default:
      return OpenStep::Connect;
  }
}

void log_open_failure(OpenStep step, const char *name, int err) {
  switch (step) {
    case OpenStep::Resources:
      tlog_error("socket failed (error = %s)", strerror(err));
      break;
    case OpenStep::Lookup:
      tlog_error("ioctl(CTLIOCGINFO, %s) failed (error = %s)", log_printable(name).c_str(), strerror(err));
      break;
    case OpenStep::Connect:
      tlog_error("connect(%s) failed (error = %s)", log_printable(name).c_str(), strerror(err));
      break;
  }
}

int fail_open(int fd, OpenStep step, const char *name, int err) {
  if (fd >= 0) close(fd);
  log_open_failure(step, name, err);
  errno = err;
  return -1;
}

}  // namespace

const TransportOps kUartOps = {
    uart_write_bytewise, uart_write_raw, uart_poll_readable,
    uart_send_command,   uart_get_hci_event, uart_set_speed,
    uart_close,          uart_flush,         uart_spam,
    uart_write_once,     uart_read_within,
};

int uart_open(const char *name, uint32_t speed, OpenFor who) {
  char path[kUartNameField] = {0};
  snprintf(path, sizeof path, "%s", name);

  // O_NONBLOCK so that the open never waits for a carrier; cleared below once
  // CLOCAL is set, the handle is blocking from then on.
  int fd = caller_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, who);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) uart_owner_report_busy(name);
    return fail_open(-1, open_failure_step(err), name, err);
  }
  if (!uart_line_is_terminal(fd)) return fail_open(fd, OpenStep::Connect, name, ENOTTY);
  if (uart_owner_lock(fd, name) < 0) return fail_open(fd, OpenStep::Connect, name, EBUSY);

  uart_io_discard(fd);  // bytes read ahead on an earlier line that had this number
  uart_set_speed(fd, speed);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return fail_open(fd, OpenStep::Connect, name, errno);
  uart_owner_exclusive(fd);

  char record_name[kUartRecordNameMax + 1];
  snprintf(record_name, sizeof record_name, "UART - %s", name);
  transport_bind(record_name, fd, kUartOps, TransportBinding::Uart);
  if (caller_files_as_caller(who)) transport_mark_callers();
  return 0;
}

int uart_write_bytewise(int handle, const uint8_t *bytes, size_t length) {
  return chunked_write(handle, bytes, length, 1);
}

int uart_write_raw(int handle, const uint8_t *bytes, size_t length) {
  return chunked_write(handle, bytes, length, length);
}

ssize_t uart_write_once(int handle, const uint8_t *bytes, size_t length) {
  for (;;) {
    ssize_t put = uart_io_write(handle, bytes, length);
    if (put >= 0 || errno != EINTR) return put;
  }
}

int uart_poll_readable(int handle) {
  if (uart_io_buffered(handle)) return 1;
  if (handle < 0 || handle >= FD_SETSIZE) return 0;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(handle, &readable);
  timeval now = {0, 0};
  return select(handle + 1, &readable, nullptr, nullptr, &now) > 0 && FD_ISSET(handle, &readable)
             ? 1
             : 0;
}

int uart_send_command(int handle, const uint8_t *bytes, size_t length) {
  const uint8_t type = kH4Command;
  ssize_t w;
  do w = uart_io_write(handle, &type, 1);
  while (w < 0 && errno == EINTR);
  if (w != 1) {
    // Without its type byte the body would be noise to the controller: the
    // command has failed, with the write's own reason in errno.
    int err = w == 0 ? EIO : errno;
    tlog_error("Error writing bytes : (%zd/%d), errno is %d", w, static_cast<int>(length), err);
    errno = err;
    return -1;
  }
  return chunked_write(handle, bytes, length, 1);
}

int uart_get_hci_event(int handle, uint8_t *buffer, size_t capacity, size_t *out_length) {
  uint64_t bound = transport_read_bound_ms();
  event_deadline_ms = deadline_after_ms(bound);
  for (;;) {
    uint8_t type = 0;
    errno = 0;  // end of file sets no errno; the log line then says 0
    ssize_t r = read_line(handle, &type, 1);
    if (retry_after_signal(r)) continue;
    if (r < 1) {
      int err = errno;
      tlog_error("read() returned %d (%s)", err, r == 0 ? "end of file" : strerror(err));
      // End of file and the errors of a vanished line all mean the line is gone.
      errno = r == 0 || gone_error(err) ? ENOTCONN : err;
      return -1;
    }
    if (const H4DataKind *kind = data_kind(type)) {
      if (drop_data_packet(handle, *kind) < 0) return -1;
      continue;
    }
    if (type != kH4Event) continue;  // noise, a stray command byte included
    break;
  }

  // The header alone needs two bytes of room.
  if (capacity < 2) {
    fprintf(stderr, "buffer passed into %s is too small to hold %d bytes\n", "uart_get_hci_event", 2);
    errno = EINVAL;
    return -1;
  }
  bool gone = false;
  ssize_t r = read_fully(handle, buffer, 2, &gone);
  if (r < 1) {
    report_read_failure(gone, "read() H4_HCI_EVENT header");
    return -1;
  }
  size_t n = buffer[1];
  if (n + 2 > capacity) {
    fprintf(stderr, "buffer passed into %s is too small to hold %d bytes\n", "uart_get_hci_event",
            static_cast<int>(n + 2));
    errno = EINVAL;
    return -1;
  }
  r = read_fully(handle, buffer + 2, n, &gone);
  if (r < 1) {
    report_read_failure(gone, "read() H4_HCI_EVENT body");
    return -1;
  }
  if (out_length) *out_length = n;
  return 0;
}

ssize_t uart_read_within(int handle, uint8_t *into, size_t length, uint64_t deadline_ms) {
  for (;;) {
    ssize_t r = read_within(handle, into, length, deadline_ms);
    if (!retry_after_signal(r)) return r;
  }
}

int uart_set_speed(int handle, uint32_t speed) {
  uart_line_apply(handle, speed);  // failures are not reported by design
  return 0;
}

void uart_close(int handle) {
  uart_io_closing();
  uart_io_discard(handle);
  uart_owner_release(handle);
  close(handle);
  transport_mark_closed();
}

int uart_flush(int handle) {
  uart_io_discard(handle);
  return uart_line_flush(handle);
}

void uart_spam(int handle) {
  uart_flush(handle);
  tlog_debug("Spaming %02X to UART", kSpamByte);
  for (;;) {
    const uint8_t byte = kSpamByte;
    ssize_t w = uart_io_write(handle, &byte, 1);
    if (interrupt_requested()) return;  // the only way out of a spam at the prompt
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      tlog_error("Error writing byte to device: %s", strerror(errno));
    else
      tlog_debug("W: 0x%02x", kSpamByte);
  }
}

int uart_report_cts(int handle) {
  int bits = 0;
  if (uart_line_modem_bits(handle, &bits) < 0) {
    tlog_error("Unable to read the modem lines: %s", strerror(errno));
    return -1;
  }
  int cts = bits & kUartModemCts;
  tlog_info("CTS is %s", cts ? "ASSERTED" : "DEASSERTED");
  return cts;
}

bool uart_is_current() { return transport_bound_to(TransportBinding::Uart); }
