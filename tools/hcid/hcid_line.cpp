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

#include "base/numbers.h"
#include "transport/uart_line.h"

namespace {

// Controller-to-host packets: header length after the type byte, and where
// the payload length sits in it.
struct H4Kind {
  uint8_t type;
  size_t header;
  size_t length_offset;
  size_t length_size;
  bool keep;  // events go to the host; data packets are not this pipe's
};
constexpr H4Kind kKinds[] = {
    {0x02, 4, 2, 2, false},
    {0x03, 3, 2, 1, false},
    {0x04, 2, 1, 1, true},
};

const H4Kind *kind_of(uint8_t type) {
  for (const H4Kind &k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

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

void H4Splitter::feed(const uint8_t *bytes, size_t length, std::deque<Bytes> *events) {
  pending_.insert(pending_.end(), bytes, bytes + length);
  size_t at = 0;
  while (at < pending_.size()) {
    const H4Kind *kind = kind_of(pending_[at]);
    if (!kind) {
      at++;  // not the start of a packet: noise
      continue;
    }
    size_t have = pending_.size() - at;
    if (have < 1 + kind->header) break;
    const uint8_t *header = &pending_[at + 1];
    size_t payload = kind->length_size == 2 ? get_le16(header + kind->length_offset) : header[kind->length_offset];
    size_t total = 1 + kind->header + payload;
    if (have < total) break;
    if (kind->keep) events->emplace_back(pending_.begin() + static_cast<long>(at),
                                         pending_.begin() + static_cast<long>(at + total));
    at += total;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
}
