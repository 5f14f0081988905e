// SPDX-License-Identifier: Apache-2.0
// The floor of a download as a program of its own: what any loader must do
// to put an HCD file on a UART, and nothing more. It opens the line raw at
// 115200 with RTS/CTS, sends Download Minidriver, reads its Command Complete,
// waits the minidriver's 50 ms, then for every record writes it, drains and
// reads its Command Complete (header, then parameters). No checks beyond
// the lengths, no log, no output.
//   floor_loader TTY FILE.hcd
// Exit status 0 when every record was answered, 1 otherwise.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int read_exact(int fd, uint8_t *into, size_t n) {
  while (n) {
    ssize_t got = read(fd, into, n);
    if (got <= 0) return -1;
    into += got;
    n -= (size_t)got;
  }
  return 0;
}

// One packet out, drained, and its event (type, code, length, parameters) in.
static int exchange(int fd, const uint8_t *packet, size_t length) {
  uint8_t event[258];
  if (write(fd, packet, length) != (ssize_t)length) return -1;
  tcdrain(fd);
  if (read_exact(fd, event, 3) != 0) return -1;
  return read_exact(fd, event + 3, event[2]);
}

int main(int argc, char **argv) {
  if (argc != 3) return 1;
  int line = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct termios raw;
  if (line < 0 || file < 0 || tcgetattr(line, &raw) != 0) return 1;
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  raw.c_cflag |= CRTSCTS | CLOCAL;
  tcsetattr(line, TCSANOW, &raw);

  // The whole file in one read, as the records are sent from memory.
  static uint8_t image[1 << 20];
  ssize_t size = read(file, image, sizeof image);
  if (size < 0) return 1;

  static const uint8_t minidriver[] = {0x01, 0x2E, 0xFC, 0x00};
  if (exchange(line, minidriver, sizeof minidriver) != 0) return 1;
  struct timespec settle = {0, 50 * 1000 * 1000};
  nanosleep(&settle, NULL);

  uint8_t packet[260];
  for (size_t at = 0; at + 3 <= (size_t)size;) {
    // A record may carry its type byte or not.
    if (image[at] == 0x01) at++;
    size_t length = 3u + image[at + 2];
    if (at + length > (size_t)size) return 1;
    packet[0] = 0x01;
    memcpy(packet + 1, image + at, length);
    if (exchange(line, packet, length + 1) != 0) return 1;
    at += length;
  }
  return 0;
}
