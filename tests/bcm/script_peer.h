// SPDX-License-Identifier: Apache-2.0
// A scripted controller on a socketpair, bound as the current transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace bcmtest {

using Bytes = std::vector<uint8_t>;

inline Bytes event(uint8_t code, const Bytes &params) {
  Bytes e = {0x04, code, static_cast<uint8_t>(params.size())};
  e.insert(e.end(), params.begin(), params.end());
  return e;
}

// H4 Command Complete for opcode with a status and further return parameters.
inline Bytes complete(uint16_t opcode, uint8_t status = 0, const Bytes &extra = {}, uint8_t packets = 1) {
  Bytes p = {packets, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), status};
  p.insert(p.end(), extra.begin(), extra.end());
  return event(0x0E, p);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline uint16_t opcode_of(const Bytes &packet) {
  return packet.size() >= 3 ? static_cast<uint16_t>(packet[1] | (packet[2] << 8)) : 0;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char part[4];
  for (uint8_t v : b) {
    snprintf(part, sizeof part, "%02X ", v);
    s += part;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Writes and reads on the test's end of the socketpair, in H4 framing.
struct PeerLink {
  static inline int driver_fd = -1;  // where the handle-0 transport really writes
  static inline std::vector<uint32_t> speeds;

  static int fd_for(int handle) { return handle > 0 ? handle : driver_fd; }

  static int write_all(int fd, const uint8_t *bytes, size_t length) {
    while (length) {
      ssize_t put = send(fd, bytes, length, MSG_NOSIGNAL);
      if (put <= 0) return -1;
      bytes += put;
      length -= static_cast<size_t>(put);
    }
    return 0;
  }
  static int read_all(int fd, uint8_t *bytes, size_t length) {
    while (length) {
      ssize_t got = read(fd, bytes, length);
      if (got <= 0) return -1;
      bytes += got;
      length -= static_cast<size_t>(got);
    }
    return 0;
  }
  static int write_bytewise(int h, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (write_all(fd_for(h), b + i, 1)) return -1;
    return 0;
  }
  static int write_raw(int h, const uint8_t *b, size_t n) { return write_all(fd_for(h), b, n); }
  static int poll_readable(int h) {
    pollfd p = {fd_for(h), POLLIN, 0};
    return poll(&p, 1, 0) == 1 ? 1 : 0;
  }
  static int send_command(int h, const uint8_t *b, size_t n) {
    Bytes packet = {0x01};
    packet.insert(packet.end(), b, b + n);
    return write_all(fd_for(h), packet.data(), packet.size());
  }
  static int read_event(int h, uint8_t *buffer, size_t capacity, size_t *out, uint64_t) {
    uint8_t type = 0;
    *out = 0;
    if (read_all(fd_for(h), &type, 1) || type != 0x04) return -1;
    if (read_all(fd_for(h), buffer, 2)) return -1;
    if (static_cast<size_t>(buffer[1]) + 2 > capacity) return -1;
    if (read_all(fd_for(h), buffer + 2, buffer[1])) return -1;
    *out = handle_is_driver(h) ? buffer[1] + 2u : buffer[1];
    return 0;
  }
  static bool handle_is_driver(int h) { return h == 0; }
  static int set_speed(int, uint32_t speed) {
    speeds.push_back(speed);
    return 0;
  }
  static void close_op(int) { transport_mark_closed(); }
  static int flush(int) { return 0; }
  static void spam(int) {}
  // The raw bytes go as the real transports' do: a UART's straight onto the
  // socket, the driver's as whole packets, with no stream to read.
  static ssize_t write_once(int h, const uint8_t *b, size_t n) {
    if (handle_is_driver(h)) return write_raw(h, b, n) == 0 ? static_cast<ssize_t>(n) : -1;
    return kUartOps.write_once(h, b, n);
  }
  static ssize_t read_raw(int h, uint8_t *b, size_t n, uint64_t deadline_ms) {
    return (handle_is_driver(h) ? kKolvabtOps : kUartOps).read_raw(h, b, n, deadline_ms);
  }
  static constexpr TransportOps kOps = {write_bytewise, write_raw, poll_readable, send_command, read_event,
                                        set_speed,      close_op,  flush,         spam,         write_once,
                                        read_raw};
};

// The controller side: reads every packet, records it, answers by the responder.
class ScriptPeer {
 public:
  // Answer bytes for one received packet; empty means no answer.
  using Responder = std::function<Bytes(const Bytes &packet)>;

  static Bytes acknowledge(const Bytes &packet) {
    if (packet.empty() || packet[0] != 0x01) return {};
    return complete(opcode_of(packet));
  }

  // driver: bind as the kernel-driver transport (handle 0).
  explicit ScriptPeer(Responder responder = acknowledge, bool driver = false) : responder_(std::move(responder)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    host_ = fds[0];
    controller_ = fds[1];
    PeerLink::speeds.clear();
    PeerLink::driver_fd = host_;
    transport_bind(driver ? "test driver" : "test uart", driver ? 0 : host_, PeerLink::kOps,
                   driver ? TransportBinding::Driver : TransportBinding::Uart);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptPeer() {
    shutdown(host_, SHUT_RDWR);
    thread_.join();
    close(host_);
    close(controller_);
    transport_reset();
  }

  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Everything the host wrote, as one stream.
  Bytes stream() {
    Bytes all;
    for (const Bytes &p : received()) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  // Bytes the host left unread on its side.
  size_t pending_for_host() {
    uint8_t scratch[512];
    ssize_t n = recv(host_, scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // After its next answer the controller closes its side of the line.
  void close_after_answer() { close_after_answer_ = true; }
  int host_fd() const { return host_; }
  // The controller's end, for bytes a test sends on its own schedule.
  int controller_fd() const { return controller_; }

 private:
  void serve() {
    for (;;) {
      uint8_t type;
      if (read(controller_, &type, 1) != 1) return;
      Bytes packet = {type};
      if (type == 0x01) {
        uint8_t header[3];
        if (PeerLink::read_all(controller_, header, 3)) return;
        packet.insert(packet.end(), header, header + 3);
        Bytes params(header[2]);
        if (header[2] && PeerLink::read_all(controller_, params.data(), params.size())) return;
        packet.insert(packet.end(), params.begin(), params.end());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(packet);
      }
      Bytes answer = responder_(packet);
      if (!answer.empty() && PeerLink::write_all(controller_, answer.data(), answer.size())) return;
      if (close_after_answer_) shutdown(controller_, SHUT_WR);
    }
  }

  Responder responder_;
  int host_ = -1;
  int controller_ = -1;
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::atomic<bool> close_after_answer_{false};
  std::thread thread_;
};

}  // namespace bcmtest
