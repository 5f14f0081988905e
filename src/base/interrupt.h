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

// Lowers the flag.
void interrupt_clear();
