// SPDX-License-Identifier: Apache-2.0
// The one file with termios2: it includes neither <termios.h> nor anything
// that pulls it in, since <asm/termbits.h> redefines the same names.
#include "transport/uart_line.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>
#include <time.h>

#include "base/deadline.h"

namespace {

constexpr tcflag_t kRawInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
constexpr tcflag_t kRawLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

// What the standard make-raw call does, on the kernel's own structure.
void make_raw(termios2 *t) {
  t->c_iflag &= ~kRawInputOff;
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~kRawLocalOff;
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t->c_cflag |= CS8;
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

// A bounded drain looks at the output queue this often: short against any
// limit, long enough that the wait costs next to nothing.
constexpr long kDrainCheckNs = 2 * 1000 * 1000;

int output_queue_real(int fd, int *pending) { return ioctl(fd, TIOCOUTQ, pending) < 0 ? -1 : 0; }
UartQueueProbe output_queue = output_queue_real;

void drain_pause() {
  timespec pause = {0, kDrainCheckNs};
  nanosleep(&pause, nullptr);  // a signal only makes the next look come sooner
}

bool is_raw(const termios2 &t) {
  return (t.c_iflag & kRawInputOff) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_lflag & kRawLocalOff) == 0 && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

}  // namespace

int uart_line_apply(int fd, uint32_t speed) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  make_raw(&t);
  t.c_iflag |= IGNPAR;
  // BOTHER: the speeds are plain numbers, so any rate the UART can make works.
  t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = speed;
  t.c_ospeed = speed;
  return ioctl(fd, TCSETS2, &t) < 0 ? -1 : 0;
}

int uart_line_make_raw(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  make_raw(&t);
  return ioctl(fd, TCSETS2, &t) < 0 ? -1 : 0;
}

int uart_line_read(int fd, UartLineSettings *out) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  *out = UartLineSettings{
      .input_speed = t.c_ispeed,
      .output_speed = t.c_ospeed,
      .raw = is_raw(t),
      .ignpar = (t.c_iflag & IGNPAR) != 0,
      .cs8 = (t.c_cflag & CSIZE) == CS8,
      .cread = (t.c_cflag & CREAD) != 0,
      .clocal = (t.c_cflag & CLOCAL) != 0,
      .crtscts = (t.c_cflag & CRTSCTS) != 0,
      .parity = (t.c_cflag & PARENB) != 0,
      .two_stop = (t.c_cflag & CSTOPB) != 0,
      .hupcl = (t.c_cflag & HUPCL) != 0,
  };
  return 0;
}

int uart_line_is_terminal(int fd) {
  termios2 t{};
  return ioctl(fd, TCGETS2, &t) == 0 ? 1 : 0;
}

// TCSBRK with a non-zero argument is the drain (no break is sent).
int uart_line_drain(int fd) {
  int r;
  do r = ioctl(fd, TCSBRK, 1);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

int uart_line_drain_within(int fd, uint64_t bound_ms) {
  if (bound_ms == 0) return uart_line_drain(fd);
  uint64_t deadline = deadline_after_ms(bound_ms);
  for (;;) {
    int pending = 0;
    if (output_queue(fd, &pending) < 0) return -1;
    if (pending <= 0) return 0;
    if (ms_left(deadline) == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    drain_pause();
  }
}

void uart_line_set_queue_probe(UartQueueProbe probe) { output_queue = probe ? probe : output_queue_real; }

int uart_line_flush(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) < 0 ? -1 : 0; }

int uart_line_modem_bits(int fd, int *bits) { return ioctl(fd, TIOCMGET, bits) < 0 ? -1 : 0; }
