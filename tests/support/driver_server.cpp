// SPDX-License-Identifier: Apache-2.0
#include "support/driver_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Request kinds and the code for a selector nobody scripted.
constexpr uint32_t kKindOpen = 1;
constexpr uint32_t kKindCall = 2;
constexpr uint32_t kUnscriptedCode = 0x11;
// Bounds the buffer that serve_connection allocates from a length the peer chose.
constexpr uint32_t kFrameLimit = 1024 * 1024;

// The bytes are widened before shifting, so a top byte of 0x80 or more never shifts into the sign
// bit of an int.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void add32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void add64(std::vector<uint8_t> &out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads exactly n bytes unless the stop pipe fires or the peer goes away.
bool read_exact(int fd, int stop_fd, uint8_t *data, size_t n) {
  // A stream read may return part of a frame, so the loop goes on until n is used up.
  while (n > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the data, so a peer that keeps sending cannot hold up the shutdown.
    if (fds[1].revents) return false;
    ssize_t got = read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file, which fails the read even when some of the n bytes have arrived.
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_exact(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a client that has closed would raise SIGPIPE and by default
    // end the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The prefix counts the body alone: a four-byte open reply goes out as eight bytes, starting 04 00
// 00 00.
bool send_body(int fd, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> frame;
  add32(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return write_exact(fd, frame);
}

// Decodes a call body; false when it does not follow the framing.
bool decode_call(const std::vector<uint8_t> &body, DriverRequest *request) {
  size_t at = 4;  // past the kind
  // The subtraction cannot wrap: serve_connection rejects bodies under four bytes, and at moves
  // only past bytes already checked. Keep that order when adding fields.
  auto need = [&](size_t n) { return body.size() - at >= n; };
  // Six 32-bit fields follow the kind, so the shortest valid call body is 28 bytes.
  if (!need(24)) return false;
  request->selector = le32(&body[at]);
  uint32_t scalars = le32(&body[at + 4]);
  uint32_t structure = le32(&body[at + 8]);
  request->scalar_output_capacity = le32(&body[at + 12]);
  request->structure_output_capacity = le32(&body[at + 16]);
  uint32_t segments = le32(&body[at + 20]);
  at += 24;
  for (uint32_t i = 0; i < scalars; i++) {
    // Checked per scalar, so an oversized count runs into the end of the body instead of reserving
    // memory up front.
    if (!need(8)) return false;
    uint64_t v = 0;
    for (int b = 0; b < 8; b++) v |= static_cast<uint64_t>(body[at + b]) << (8 * b);
    request->scalars.push_back(v);
    at += 8;
  }
  if (!need(structure)) return false;
  request->structure.assign(body.begin() + at, body.begin() + at + structure);
  at += structure;
  for (uint32_t i = 0; i < segments; i++) {
    // A segment starts with one direction byte and a four-byte length.
    if (!need(5)) return false;
    DriverRequest::Segment s;
    if (body[at] > 1) return false;
    s.to_driver = body[at] == 0;
    s.length = le32(&body[at + 1]);
    at += 5;
    // A from-driver segment carries only its length, the room the client offers, so no bytes are
    // consumed for it.
    if (s.to_driver) {
      if (!need(s.length)) return false;
      s.bytes.assign(body.begin() + at, body.begin() + at + s.length);
      at += s.length;
    }
    request->segments.push_back(std::move(s));
  }
  // Leftover bytes make the call invalid, which catches a client whose counts and data disagree.
  return at == body.size();
}

// The code and three counts come first, 16 bytes in all, then the data in the same order. A reply
// with one scalar and nothing else is 16 + 8 = 24 bytes. Segments have their own length prefix;
// the structure's length is in the header.
std::vector<uint8_t> encode_reply(const DriverReply &reply) {
  if (reply.use_raw_body) return reply.raw_body;
  std::vector<uint8_t> body;
  add32(body, reply.code);
  add32(body, static_cast<uint32_t>(reply.scalars.size()));
  add32(body, static_cast<uint32_t>(reply.structure.size()));
  add32(body, static_cast<uint32_t>(reply.segments.size()));
  for (uint64_t v : reply.scalars) add64(body, v);
  body.insert(body.end(), reply.structure.begin(), reply.structure.end());
  for (const auto &segment : reply.segments) {
    add32(body, static_cast<uint32_t>(segment.size()));
    body.insert(body.end(), segment.begin(), segment.end());
  }
  return body;
}

}  // namespace

DriverServer::DriverServer(std::string socket_path) : path_(std::move(socket_path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating zero.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 4) != 0)
    throw std::runtime_error("cannot listen on " + path_ + ": " + strerror(errno));
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because serve polls both the listening socket and the stop pipe from its first
  // step.
  thread_ = std::thread([this] { serve(); });
}

DriverServer::~DriverServer() {
  char byte = 1;
  // The byte is never read, so the pipe stays readable and every later poll in the thread sees the
  // stop. If it cannot be written, join could block forever, hence the abort.
  if (write(stop_pipe_[1], &byte, 1) != 1) abort();
  // The descriptors are closed only after the join, since the thread may still be polling them.
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
}

void DriverServer::answer_open(uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  open_code_ = code;
}

void DriverServer::leave_opens_unanswered() {
  std::lock_guard<std::mutex> guard(lock_);
  opens_unanswered_ = true;
}

void DriverServer::answer(uint32_t selector, DriverReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  standing_[selector] = std::move(reply);
}

void DriverServer::answer_once(uint32_t selector, DriverReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  once_[selector].push_back(std::move(reply));
}

void DriverServer::handle(uint32_t selector, DriverHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handlers_[selector] = std::move(handler);
}

// Returns a copy made under the lock, so the caller can examine it while the server thread records
// more calls.
std::vector<DriverRequest> DriverServer::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<uint32_t> DriverServer::selectors() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> out;
  for (const auto &call : calls_) out.push_back(call.selector);
  return out;
}

std::vector<uint32_t> DriverServer::open_types() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_types_;
}

int DriverServer::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

// Counts calls since construction, so it returns at once if enough have already arrived. Opens
// neither count nor wake it.
bool DriverServer::wait_for_calls(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= count; });
}

DriverReply DriverServer::reply_for(const DriverRequest &request) {
  DriverHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the answer is chosen, so a test woken by wait_for_calls may run before the
    // client has its reply.
    calls_.push_back(request);
    changed_.notify_all();
    auto h = handlers_.find(request.selector);
    if (h != handlers_.end()) {
      // Copied so that it can run after the lock is released. A handler may then use calls() or
      // answer() on this server, which would deadlock under the non-recursive mutex.
      handler = h->second;
    } else {
      auto once = once_.find(request.selector);
      if (once != once_.end() && !once->second.empty()) {
        DriverReply reply = once->second.front();
        once->second.pop_front();
        return reply;
      }
      auto standing = standing_.find(request.selector);
      if (standing != standing_.end()) return standing->second;
      DriverReply unscripted;
      unscripted.code = kUnscriptedCode;
      return unscripted;
    }
  }
  return handler(request);
}

// Serves one connection at a time: a second client waits in the listen backlog until the first
// connection ends.
void DriverServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      connections_++;
    }
    bool stopping = !serve_connection(fd);
    close(fd);
    if (stopping) return;
  }
}

// False when the server is being stopped.
bool DriverServer::serve_connection(int fd) {
  for (;;) {
    uint8_t prefix[4];
    if (!read_exact(fd, stop_pipe_[0], prefix, 4)) break;
    uint32_t length = le32(prefix);
    // The lower bound guarantees that the kind can be read from the body.
    if (length > kFrameLimit || length < 4) break;
    std::vector<uint8_t> body(length);
    if (!read_exact(fd, stop_pipe_[0], body.data(), length)) break;
    uint32_t kind = le32(body.data());
    // An open is exactly the kind and a type. One of any other length falls through to the kind
    // check below and is hung up on.
    if (kind == kKindOpen && length == 8) {
      uint32_t code;
      bool unanswered;
      {
        std::lock_guard<std::mutex> guard(lock_);
        open_types_.push_back(le32(body.data() + 4));
        code = open_code_;
        unanswered = opens_unanswered_;
      }
      if (unanswered) continue;
      std::vector<uint8_t> reply;
      add32(reply, code);
      if (!send_body(fd, reply)) break;
      continue;
    }
    DriverRequest request;
    if (kind != kKindCall || !decode_call(body, &request)) break;  // not our framing: hang up
    request.raw.assign(prefix, prefix + 4);
    request.raw.insert(request.raw.end(), body.begin(), body.end());
    DriverReply reply = reply_for(request);
    // Tested before hang_up, so a reply with both flags set keeps the connection open.
    if (reply.silent) continue;
    if (reply.hang_up || !send_body(fd, encode_reply(reply))) break;
  }
  // The loop ends in the same way for a lost peer, bad framing or a stop, so a poll without
  // waiting tells them apart: 0 means no stop byte, and serve goes on to accept the next client.
  pollfd stop{stop_pipe_[0], POLLIN, 0};
  return poll(&stop, 1, 0) == 0;
}

ScopedRoot::ScopedRoot() {
  // A null pointer records that the variable was unset, as distinct from set but empty. The value
  // is copied because setenv may invalidate what getenv returned.
  if (const char *old = getenv("TARNWICK_ROOT")) old_root_ = std::make_unique<std::string>(old);
  if (const char *old = getenv("BT_BAUDRATE")) old_baudrate_ = std::make_unique<std::string>(old);
  setenv("TARNWICK_ROOT", dir_.path().c_str(), 1);
  unsetenv("BT_BAUDRATE");
}

ScopedRoot::~ScopedRoot() {
  if (old_root_)
    setenv("TARNWICK_ROOT", old_root_->c_str(), 1);
  else
    unsetenv("TARNWICK_ROOT");
  if (old_baudrate_)
    setenv("BT_BAUDRATE", old_baudrate_->c_str(), 1);
  else
    unsetenv("BT_BAUDRATE");
}

std::string ScopedRoot::registry_dir() const { return dir_.path() + "/etc/tarnwick/registry"; }

std::string ScopedRoot::write_registry(const std::string &name, const std::string &content) const {
  return dir_.write("etc/tarnwick/registry/" + name, content);
}

std::unique_ptr<DriverServer> answering_mgmt_driver(const TempDir &root) {
  root.make_dir("run");
  auto mgmt = std::make_unique<DriverServer>(root.path() + "/run/mgmt.sock");
  // An empty reply means code 0 with no output.
  mgmt->answer(0, {});
  mgmt->answer(1, {});
  // Written once the server is listening, so a client that finds the entry can already connect.
  root.write("etc/tarnwick/registry/10-mgmt.json",
             R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  return mgmt;
}

bool wait_for_hcid_registration(const TempDir &root) {
  const std::string entry = root.path() + "/etc/tarnwick/registry/50-kolvabt-hci.json";
  // 1000 tries with 10 ms sleeps give up after about ten seconds.
  for (int i = 0; i < 1000; i++) {
    if (file_exists(entry)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<uint8_t> hci_pipe_result(uint32_t status, uint8_t transferred) {
  // Status 0x01020304 with 2 transferred gives 04 03 02 01 02 00 00 00.
  return {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status >> 16),
          static_cast<uint8_t>(status >> 24), transferred, 0, 0, 0};
}

// The reply code stays 0 even for a failing status: the call itself succeeds and the pipe error
// travels in the structure.
DriverReply hci_write_reply(uint32_t status, uint8_t transferred) {
  DriverReply r;
  r.structure = hci_pipe_result(status, transferred);
  return r;
}

}  // namespace testsupport
