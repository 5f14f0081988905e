// SPDX-License-Identifier: Apache-2.0
#include "transport/uart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/terminal_writer.h"
#include "transport/wait_limit.h"
#include "transport/uart_line.h"
#include "transport/h4.h"
#include "transport/uart_io.h"
#include "transport/uart_owner.h"

namespace {

constexpr uint8_t kSpamByte = 0xAA;

// The splitter of the events being read: one UART is open at a time, and
// every read starts it afresh.
H4Splitter event_splitter(H4Sender::Controller);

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

// Read failures that mean the line is gone rather than one bad packet. An
// interrupted wait ends as a lost line does, so every caller's lost-controller
// path ends the command.
bool gone_error(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF || err == EPIPE ||
         err == ECONNRESET || err == ENOTCONN || err == EINTR;
}

// Reads exactly length bytes, each read asking for what is still missing;
// *done counts what came. Returns the last read's result when it fails
// (<= 0), else 1. errno then says why: EIO for an empty body, ENOTCONN for
// end of file (which leaves errno stale otherwise).
ssize_t read_fully(int fd, uint8_t *into, size_t length, uint64_t deadline_ms, size_t *done, bool *gone) {
  *done = 0;
  do {
    ssize_t r = read_within(fd, into + *done, length - *done, deadline_ms);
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
    *done += static_cast<size_t>(r);
  } while (*done < length);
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

// What the perror line of a failed read names: the packet and its part.
const char *read_failure_text(const H4Framing &framing, H4Stage part) {
  const bool body = part != H4Stage::Header;
  if (framing.type == kH4Event) return body ? "read() H4_HCI_EVENT body" : "read() H4_HCI_EVENT header";
  return body ? "read() H4_HCI_DATA body" : "read() H4_HCI_DATA header";
}

// Reads a packet's type byte. -1 when the line failed, logged, with errno
// ENOTCONN when it is gone.
int read_type(int handle, uint8_t *into, uint64_t deadline_ms) {
  for (;;) {
    errno = 0;  // end of file sets no errno; the log line then says 0
    ssize_t r = read_within(handle, into, 1, deadline_ms);
    if (retry_after_signal(r)) continue;
    if (r == 1) return 0;
    int err = errno;
    tlog_error("read() returned %d (%s)", err, r == 0 ? "end of file" : strerror(err));
    // End of file and the errors of a vanished line all mean the line is gone.
    errno = r == 0 || gone_error(err) ? ENOTCONN : err;
    return -1;
  }
}

// Reads what the splitter wants next: a type byte, or what the header or the
// payload still misses. Whatever came is handed to the splitter, a failure's
// bytes too. -1 when the line failed (reported).
int read_next(int handle, H4Splitter &s, uint64_t deadline_ms, H4Found *found) {
  H4Stage part = h4_split_stage(s);
  size_t wanted = h4_split_wanted(s);
  uint8_t *room = h4_split_room(s);
  if (part == H4Stage::Type) {
    if (read_type(handle, room, deadline_ms) < 0) return -1;
    *found = h4_split_took(s, 1);
    return 0;
  }
  size_t done = 0;
  bool gone = false;
  ssize_t r = read_fully(handle, room, wanted, deadline_ms, &done, &gone);
  *found = h4_split_took(s, done);
  if (r >= 1) return 0;
  report_read_failure(gone, read_failure_text(*h4_split_framing(s), part));
  return -1;
}

// An empty payload is a malformed packet; its read of nothing still goes to
// the line, and fails there.
int read_empty_body(int handle, const H4Framing &framing, uint64_t deadline_ms) {
  uint8_t none = 0;
  size_t done = 0;
  bool gone = false;
  if (read_fully(handle, &none, 0, deadline_ms, &done, &gone) >= 1) return 0;
  report_read_failure(gone, read_failure_text(framing, H4Stage::Payload));
  return -1;
}

// True when the caller's buffer holds bytes; else says it does not (EINVAL).
bool fits(size_t capacity, size_t bytes) {
  if (bytes <= capacity) return true;
  fprintf(stderr, "buffer passed into %s is too small to hold %d bytes\n", "uart_get_hci_event",
          static_cast<int>(bytes));
  errno = EINVAL;
  return false;
}

// What the event reader does next.
enum class ReadStep { GoOn, Whole, Failed };

// The reader's answer to what the splitter found: data packets are dropped
// with one notice, an event is held to the caller's room before its
// parameters are read (a refused event leaves them in the stream), noise is
// skipped.
ReadStep take_found(int handle, const H4Splitter &s, H4Found found, size_t capacity, uint64_t deadline_ms) {
  const H4Framing *framing = h4_split_framing(s);
  const bool event = framing && framing->type == kH4Event;
  switch (found) {
    case H4Found::More:
    case H4Found::Noise:
      return ReadStep::GoOn;
    case H4Found::Type:
      if (!event) {
        term_printf(stderr, "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n");
        return ReadStep::GoOn;
      }
      return fits(capacity, 2) ? ReadStep::GoOn : ReadStep::Failed;  // the header alone needs two bytes
    case H4Found::Header:
      return !event || fits(capacity, h4_split_payload_length(s) + 2) ? ReadStep::GoOn : ReadStep::Failed;
    case H4Found::Packet:
      if (h4_split_payload_length(s) == 0 && read_empty_body(handle, *framing, deadline_ms) < 0)
        return ReadStep::Failed;
      return event ? ReadStep::Whole : ReadStep::GoOn;
  }
  return ReadStep::Failed;
}

// The caller's buffer holds the event without its type byte, as far as it came.
void keep_event(const H4Splitter &s, uint8_t *buffer, size_t capacity) {
  const H4Framing *framing = h4_split_framing(s);
  if (!framing || framing->type != kH4Event) return;
  size_t length = std::min(h4_split_length(s) - 1, capacity);
  if (length) memcpy(buffer, h4_split_bytes(s) + 1, length);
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
  UartLineState line;
  if (!uart_line_probe(fd, &line)) return fail_open(fd, OpenStep::Connect, name, ENOTTY);
  if (uart_owner_lock(fd, name) < 0) return fail_open(fd, OpenStep::Connect, name, EBUSY);

  uart_io_discard(fd);  // bytes read ahead on an earlier line that had this number
  uart_line_apply_from(fd, line, speed);  // failures are not reported by design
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

int uart_get_hci_event(int handle, uint8_t *buffer, size_t capacity, size_t *out_length, uint64_t deadline_ms) {
  H4Splitter &s = event_splitter;
  h4_split_reset(s);
  for (;;) {
    H4Found found = H4Found::More;
    ReadStep step = read_next(handle, s, deadline_ms, &found) == 0
                        ? take_found(handle, s, found, capacity, deadline_ms)
                        : ReadStep::Failed;
    if (step == ReadStep::GoOn) continue;
    keep_event(s, buffer, capacity);
    if (step == ReadStep::Failed) return -1;
    if (out_length) *out_length = h4_split_payload_length(s);
    return 0;
  }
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
