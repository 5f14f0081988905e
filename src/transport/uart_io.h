// SPDX-License-Identifier: Apache-2.0
// The one place where bytes cross a UART: every read and write of the line
// goes through here, so tracing (and any later bound on a wait) has one seam.
//
// Reads are buffered: one read(2) takes what the line holds (up to a block),
// and each caller is handed at most what it asked for; the rest waits here
// for the next reader. So an event whose bytes are all there costs one
// system call, and a reader that asks for the bytes of one event (or for the
// two digits of an announcement) never takes the bytes of the next from
// whoever reads after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Up to length bytes: what is buffered for fd first, else one read(2) of the
// line. Its result is read(2)'s; the bytes are traced as they are handed out.
ssize_t uart_io_read(int fd, uint8_t *into, size_t length);
ssize_t uart_io_write(int fd, const uint8_t *bytes, size_t length);

// Bytes of fd already read off the line and not handed out yet.
size_t uart_io_buffered(int fd);
// As wait_readable (base/deadline.h), but at once when bytes are buffered.
int uart_io_wait_readable(int fd, uint64_t deadline_ms);
// Unread input is being discarded (a flush) or the line closed: the buffered
// bytes go with it.
void uart_io_discard(int fd);

// The line is being closed: a packet still in progress is traced as cut.
void uart_io_closing();
