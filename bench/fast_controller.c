// SPDX-License-Identifier: Apache-2.0
// A fake controller that answers at once: it opens a pseudo-terminal, prints
// the path of its terminal, and answers every HCI command with a Command
// Complete of status 0 (Read Local Version with a Broadcom version, Read
// Local Name with a Broadcom chip's name), one
// write per answer, until SIGTERM or SIGINT. Written in plain C so that what the download
// benchmark measures is the host's side, not a simulator's.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { kCommand = 0x01, kEvent = 0x04, kCommandComplete = 0x0E, kReadLocalVersion = 0x1001, kReadLocalName = 0x0C14 };

static volatile sig_atomic_t stopping = 0;
static void on_signal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

// Return parameters after the status, by opcode; every other command gets the status alone.
struct Reply {
  uint16_t opcode;
  const uint8_t *bytes;
  size_t length;
};
// Broadcom (15), LMP subversion 0x6607.
static const uint8_t kVersion[] = {0x06, 0x00, 0x01, 0x06, 0x0F, 0x00, 0x07, 0x66};
// The chip's name, as a loader that picks its patch by name asks for it.
static const uint8_t kName[] = "BCM4345C0";
static const struct Reply kReplies[] = {
    {kReadLocalVersion, kVersion, sizeof kVersion},
    {kReadLocalName, kName, sizeof kName},
};

static size_t answer(uint16_t opcode, uint8_t *out) {
  size_t ret_length = 0;
  out[0] = kEvent;
  out[1] = kCommandComplete;
  out[3] = 1;
  out[4] = (uint8_t)opcode;
  out[5] = (uint8_t)(opcode >> 8);
  out[6] = 0x00;
  for (size_t i = 0; i < sizeof kReplies / sizeof kReplies[0]; i++)
    if (kReplies[i].opcode == opcode) {
      ret_length = kReplies[i].length;
      memcpy(out + 7, kReplies[i].bytes, ret_length);
    }
  out[2] = (uint8_t)(4 + ret_length);
  return 7 + ret_length;
}

int main(void) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
    perror("fast_controller: pseudo-terminal");
    return 1;
  }
  const char *name = ptsname(master);
  // Held open so that the line stays up between the host's opens; raw so
  // that nothing is rewritten before the host applies its own settings.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw;
  if (slave < 0 || tcgetattr(slave, &raw) < 0) {
    perror("fast_controller: terminal");
    return 1;
  }
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  // No SA_RESTART: the signal must end the read it interrupts.
  struct sigaction stop = {0};
  stop.sa_handler = on_signal;
  sigaction(SIGTERM, &stop, NULL);
  sigaction(SIGINT, &stop, NULL);
  printf("%s\n", name);
  fflush(stdout);

  uint8_t in[65536];
  size_t have = 0;
  while (!stopping) {
    ssize_t r = read(master, in + have, sizeof in - have);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      struct pollfd p = {master, POLLIN, 0};
      poll(&p, 1, 10);  // nothing to read for now; look again shortly
      continue;
    }
    have += (size_t)r;
    size_t at = 0;
    for (;;) {
      while (at < have && in[at] != kCommand) at++;  // nothing else is answered
      if (have - at < 4 || have - at < 4u + in[at + 3]) break;
      uint8_t out[32];
      size_t n = answer((uint16_t)(in[at + 1] | in[at + 2] << 8), out);
      if (write(master, out, n) != (ssize_t)n) break;
      at += 4u + in[at + 3];
    }
    memmove(in, in + at, have - at);
    have -= at;
  }
  close(slave);
  close(master);
  return 0;
}
