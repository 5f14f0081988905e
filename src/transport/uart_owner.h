// SPDX-License-Identifier: Apache-2.0
// One owner per UART: an advisory flock that terminal programs honour (root
// included) and TIOCEXCL, which keeps other non-root programs from opening it.
#pragma once

// Takes the line's lock on a fresh descriptor, before anything changes the
// line, so a refused second program never touches the first one's settings.
// 0, or -1 with errno EBUSY when another program holds the line (after saying
// so on standard error). A file system without flock support is not refused.
int uart_owner_lock(int fd, const char *path);

// Says on standard error that path belongs to another program (an open that
// TIOCEXCL refused with EBUSY).
void uart_owner_report_busy(const char *path);

// Marks the configured line exclusive.
void uart_owner_exclusive(int fd);

// Before the close: clears the exclusive mark, which otherwise outlives the
// descriptor while anyone else (the simulator) keeps the terminal open.
void uart_owner_release(int fd);
