// SPDX-License-Identifier: Apache-2.0
// The one place where bytes cross a UART: every read and write of the line
// goes through here, so tracing (and any later bound on a wait) has one seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// read(2) and write(2) of the line, with the bytes traced as they go.
ssize_t uart_io_read(int fd, uint8_t *into, size_t length);
ssize_t uart_io_write(int fd, const uint8_t *bytes, size_t length);

// The line is being closed: a packet still in progress is traced as cut.
void uart_io_closing();
