// SPDX-License-Identifier: Apache-2.0
// The one file with termios2: it includes neither <termios.h> nor anything
// that pulls it in, since <asm/termbits.h> redefines the same names.
#include "transport/uart_line.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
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

// Rates with a constant of their own are set by it, so that every tool that
// reads the line later (stty, btattach taking the line over) sees the rate;
// BOTHER takes any other plain number the UART can make.
constexpr struct {
  uint32_t rate;
  tcflag_t code;
} kRateCodes[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t rate_code(uint32_t rate) {
  for (const auto &row : kRateCodes)
    if (row.rate == rate) return row.code;
  return BOTHER;
}

bool is_raw(const termios2 &t) {
  return (t.c_iflag & kRawInputOff) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_lflag & kRawLocalOff) == 0 && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

static_assert(sizeof(termios2) == sizeof(UartLineState::bytes));

int apply_to(int fd, termios2 t, uint32_t speed) {
  make_raw(&t);
  t.c_iflag |= IGNPAR;
  tcflag_t code = rate_code(speed);
  t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS | code | (code << IBSHIFT);
  t.c_ispeed = speed;
  t.c_ospeed = speed;
  return ioctl(fd, TCSETS2, &t) < 0 ? -1 : 0;
}

}  // namespace

int uart_line_apply(int fd, uint32_t speed) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  return apply_to(fd, t, speed);
}

int uart_line_apply_from(int fd, const UartLineState &state, uint32_t speed) {
  termios2 t;
  memcpy(&t, state.bytes, sizeof t);
  return apply_to(fd, t, speed);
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
  UartLineState state;
  return uart_line_probe(fd, &state);
}

int uart_line_probe(int fd, UartLineState *state) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  memcpy(state->bytes, &t, sizeof t);
  return 1;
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
