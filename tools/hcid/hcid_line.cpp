// SPDX-License-Identifier: Apache-2.0
#include "hcid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport/uart_line.h"

namespace {

// Opens the controller's line, as a Unix stream socket or a raw terminal, and picks the event
// packets out of the bytes read from it. line_open chooses by file type and returns a descriptor
// the caller owns, or -1 after closing whatever it had opened. LineEvents::feed then takes chunks
// of any size, because the splitter keeps an unfinished packet between calls.
int connect_socket(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    fprintf(stderr, "tarnwick-hcid: socket path %s is too long\n", path.c_str());
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    fprintf(stderr, "tarnwick-hcid: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int line_open(const std::string &path, uint32_t speed) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return connect_socket(path);
  // Non-blocking, so that opening a serial port does not wait for carrier; the flag is cleared
  // once the line is set up, so later reads block.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "tarnwick-hcid: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  if (!uart_line_is_terminal(fd) || uart_line_apply(fd, speed) != 0) {
    fprintf(stderr, "tarnwick-hcid: %s is not a terminal or a socket\n", path.c_str());
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void LineEvents::feed(const uint8_t *bytes, size_t length, std::deque<Bytes> *events) {
  for (size_t at = 0; at < length;) {
    size_t used = 0;
    // Each call reports how many bytes it used, so one chunk can yield several packets.
    H4Found found = h4_split_feed(splitter_, bytes + at, length - at, &used);
    at += used;
    const uint8_t *packet = h4_split_bytes(splitter_);
    // The packet is copied out here, before the splitter is fed again.
    if (found == H4Found::Packet && packet[0] == kH4Event)
      events->emplace_back(packet, packet + h4_split_length(splitter_));
  }
}
