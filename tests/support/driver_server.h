// SPDX-License-Identifier: Apache-2.0
// A driver process stand-in for tests: serves the unix: driver framing
// (docs/drivers.md) on its own thread and answers by script.
// It decodes the frames itself, so it checks the client's encoding instead of
// sharing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct DriverRequest {
  struct Segment {
    bool to_driver = true;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;  // the bytes that came along (to-driver segments)
  };
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
  uint32_t scalar_output_capacity = 0;
  uint32_t structure_output_capacity = 0;
  std::vector<Segment> segments;
  std::vector<uint8_t> raw;  // the whole frame, length prefix included
};

struct DriverReply {
  uint32_t code = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
  // One block per from-driver segment of the request (or none at all).
  std::vector<std::vector<uint8_t>> segments;
  // When set, sent as the frame body instead of the fields above.
  std::vector<uint8_t> raw_body;
  bool use_raw_body = false;
  // Close the connection instead of answering.
  bool hang_up = false;
  // Answer nothing, and go on reading the connection.
  bool silent = false;
};

using DriverHandler = std::function<DriverReply(const DriverRequest &)>;

class DriverServer {
 public:
  // Listens on socket_path (a full path; parents must exist).
  explicit DriverServer(std::string socket_path);
  ~DriverServer();
  DriverServer(const DriverServer &) = delete;
  DriverServer &operator=(const DriverServer &) = delete;

  // The code the open answers (0 unless told).
  void answer_open(uint32_t code);
  // Opens are taken and never answered, as by a driver that hangs.
  void leave_opens_unanswered();
  // The standing answer of a selector; unscripted selectors answer kDriverBadArgument.
  void answer(uint32_t selector, DriverReply reply);
  // A one-time answer, used (in order) before the standing one.
  void answer_once(uint32_t selector, DriverReply reply);
  // A computed answer, asked before any scripted one.
  void handle(uint32_t selector, DriverHandler handler);

  std::vector<DriverRequest> calls() const;
  std::vector<uint32_t> selectors() const;
  std::vector<uint32_t> open_types() const;
  int connections() const;
  // Waits until count calls arrived or timeout_ms passed; true when they did.
  bool wait_for_calls(size_t count, int timeout_ms = 10000) const;
  const std::string &path() const { return path_; }

 private:
  void serve();
  bool serve_connection(int fd);
  DriverReply reply_for(const DriverRequest &request);

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint32_t open_code_ = 0;
  bool opens_unanswered_ = false;
  std::map<uint32_t, DriverReply> standing_;
  std::map<uint32_t, std::deque<DriverReply>> once_;
  std::map<uint32_t, DriverHandler> handlers_;
  std::vector<DriverRequest> calls_;
  std::vector<uint32_t> open_types_;
  int connections_ = 0;
};

// A private TARNWICK_ROOT for in-process tests: set on construction, the old
// value put back at the end. BT_BAUDRATE is cleared while it lives.
class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  const std::string &path() const { return dir_.path(); }
  // Writes <root>/etc/tarnwick/registry/<name> and returns its path.
  std::string write_registry(const std::string &name, const std::string &content) const;
  std::string registry_dir() const;
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<std::string> old_root_;
  std::unique_ptr<std::string> old_baudrate_;
};

// A management driver stand-in at <root>/run/mgmt.sock that answers both
// power methods, registered in the root's registry as KolvaBTMgmt.
std::unique_ptr<DriverServer> answering_mgmt_driver(const TempDir &root);

// Waits until tarnwick-hcid has registered itself in root: a guard against a
// hang, not a timing check. False when it never did.
bool wait_for_hcid_registration(const TempDir &root);

// The result structure of a KolvaBTHci pipe call: its status, then how many
// packets went (little-endian, padded to eight bytes).
std::vector<uint8_t> hci_pipe_result(uint32_t status, uint8_t transferred);
// A KolvaBTHci write answered with that result.
DriverReply hci_write_reply(uint32_t status, uint8_t transferred);

}  // namespace testsupport
