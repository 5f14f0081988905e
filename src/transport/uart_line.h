// SPDX-License-Identifier: Apache-2.0
// Terminal-line access for the UART transport and the simulator: raw mode,
// any plain bit rate, drain, flush and the modem bits. The termios2 calls live
// in uart_line.cpp only; <asm/termbits.h> and <termios.h> cannot meet.
#pragma once

#include <cstdint>

// What a line is set to, read back from the terminal.
struct UartLineSettings {
  uint32_t input_speed;
  uint32_t output_speed;
  bool raw;       // no input/output processing, no echo, not canonical, VMIN 1
  bool ignpar;    // bytes with framing or parity errors ignored
  bool cs8;
  bool cread;
  bool clocal;
  bool crtscts;
  bool parity;    // PARENB
  bool two_stop;  // CSTOPB
  bool hupcl;
};

// The CTS bit of the modem-bits query.
inline constexpr int kUartModemCts = 0x20;

// Raw mode, both speeds set to speed (bits per second), IGNPAR added, control
// flags replaced by CS8 | CREAD | CLOCAL | CRTSCTS. 0, or -1 with errno.
int uart_line_apply(int fd, uint32_t speed);
// Raw mode only, everything else left alone (the simulator's side of a pty).
int uart_line_make_raw(int fd);
int uart_line_read(int fd, UartLineSettings *out);
// 1 when fd is a terminal, 0 otherwise (errno says why).
int uart_line_is_terminal(int fd);
// A line's settings as read once: the open checks that the line is a
// terminal and sets it up from the same read.
struct UartLineState {
  alignas(4) unsigned char bytes[44];
};
// uart_line_is_terminal, keeping what was read in *state.
int uart_line_probe(int fd, UartLineState *state);
// uart_line_apply on the settings uart_line_probe read.
int uart_line_apply_from(int fd, const UartLineState &state, uint32_t speed);
// Waits until all output has been sent.
int uart_line_drain(int fd);
// The same held to bound_ms (0: as long as it takes, as uart_line_drain):
// the output queue is looked at every few milliseconds, and a queue that has
// not emptied by then (the peer holds CTS off) fails with ETIMEDOUT.
int uart_line_drain_within(int fd, uint64_t bound_ms);
// How the bounded drain asks for the bytes still queued for output: 0 and
// *pending, or -1 with errno. The real one is TIOCOUTQ.
using UartQueueProbe = int (*)(int fd, int *pending);
// Tests only: a pty never holds output back, so a test stands in for the
// queue of a line under flow control. Null puts TIOCOUTQ back.
void uart_line_set_queue_probe(UartQueueProbe probe);
// Discards unread input and unsent output.
int uart_line_flush(int fd);
int uart_line_modem_bits(int fd, int *bits);
