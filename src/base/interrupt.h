// SPDX-License-Identifier: Apache-2.0
// A user's interrupt (Ctrl-C at the interactive prompt) ending the wait in
// progress. The UART's reads retry a bare EINTR on purpose (a timer signal
// must never split a packet), so a wait ends only when this flag is up: the
// shell's SIGINT handler raises it, the read loops and the real sleep look at
// it where a signal woke them, and the shell lowers it before the next line.
#pragma once

// Raises the flag; safe in a signal handler.
void interrupt_raise();

// True while the flag is up.
bool interrupt_requested();

// Lowers the flag (not while the process is ending, see below).
void interrupt_clear();

// Lowers both flags: the process back as at start-up.
void interrupt_reset();

// A request to end the process (SIGTERM from systemctl stop): raises the
// interrupt as well, so the wait in progress ends, and stays up, so that no
// further command line runs. Safe in a signal handler.
void termination_raise();

// True once the process was asked to end.
bool termination_requested();
