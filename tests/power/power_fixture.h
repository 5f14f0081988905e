// SPDX-License-Identifier: Apache-2.0
// Shared by the power tests: a private root, a fresh management-driver state
// and released lines around each test, and a timeline of node opens, closes
// and pulse holds as the kernel and the program see them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/control_lines.h"
#include "platform/mgmt.h"
#include "shell/interp.h"

#include "platform/registry.h"
#include "support/driver_server.h"

namespace powertest {

// Node opens and closes under <root>/dev (inotify) interleaved with the pulse
// holds the program asks for ("open btwake", "sleep 10000", "close btwake").
// Appends "open <name>" and "close <name>" for each event pending on a
// non-blocking inotify descriptor, in the kernel's order.
inline void read_node_events(int fd, std::vector<std::string> *out) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      memcpy(&event, buffer + at, sizeof event);
      std::string name = event.len ? std::string(buffer + at + sizeof event) : std::string();
      if (event.mask & IN_OPEN) out->push_back("open " + name);
      if (event.mask & (IN_CLOSE_NOWRITE | IN_CLOSE_WRITE)) out->push_back("close " + name);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

class Timeline;
inline Timeline *&recording_timeline();

class Timeline {
 public:
  explicit Timeline(const std::string &dev_dir);
  ~Timeline();
  Timeline(const Timeline &) = delete;
  Timeline &operator=(const Timeline &) = delete;
  // Everything seen so far, in order.
  std::vector<std::string> events();

 private:
  static void record_sleep(uint64_t microseconds);
  void drain();
  int fd_ = -1;
  std::vector<std::string> events_;
};

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates <root>/dev/<name> as a plain file standing in for the node.
  void make_node(const char *name);
  void make_nodes();
  // Registers the management driver at <root>/run/mgmt.sock and serves it;
  // both power methods answer success until told otherwise.
  testsupport::DriverServer &serve_mgmt();

  struct Outcome {
    int status;
    std::string log;
    std::string err;
    std::vector<std::string> timeline;
  };
  // Runs one command line through the interpreter and collects what it did.
  Outcome run(const char *line);

  testsupport::ScopedRoot root_;
  std::unique_ptr<testsupport::DriverServer> server_;
};

inline Timeline *&recording_timeline() {
  static Timeline *recording = nullptr;
  return recording;
}

inline void close_line(int &fd) {
  if (fd != -1) close(fd);
  fd = -1;
}


inline Timeline::Timeline(const std::string &dev_dir) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || inotify_add_watch(fd_, dev_dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE) < 0)
    ADD_FAILURE() << "cannot watch " << dev_dir << ": " << strerror(errno);
  recording_timeline() = this;
  pulse_sleep = record_sleep;
}

inline Timeline::~Timeline() {
  pulse_sleep = pulse_sleep_real;
  recording_timeline() = nullptr;
  if (fd_ >= 0) close(fd_);
}

inline void Timeline::record_sleep(uint64_t microseconds) {
  recording_timeline()->drain();
  recording_timeline()->events_.push_back("sleep " + std::to_string(microseconds));
}

inline void Timeline::drain() { read_node_events(fd_, &events_); }

inline std::vector<std::string> Timeline::events() {
  drain();
  return events_;
}

inline void PowerTest::SetUp() {
  kolvabt_mgmt_forget();
  // Rows of one test share the root: start each from an empty one.
  for (const char *dir : {"dev", "etc", "run"}) std::filesystem::remove_all(root_.path() + "/" + dir);
  root_.dir().make_dir("dev");
}

inline void PowerTest::TearDown() {
  close_line(control_lines.wake_fd);
  close_line(control_lines.reset_fd);
  close_line(control_lines.poweroff_fd);
  kolvabt_mgmt_forget();
  server_.reset();
}

inline void PowerTest::make_node(const char *name) { root_.dir().write(std::string("dev/") + name, ""); }

inline void PowerTest::make_nodes() {
  make_node("btpoweroff");
  make_node("btreset");
  make_node("btwake");
}

inline testsupport::DriverServer &PowerTest::serve_mgmt() {
  root_.dir().make_dir("run");
  server_ = std::make_unique<testsupport::DriverServer>(root_.path() + "/run/mgmt.sock");
  server_->answer(0, {});  // power on and off succeed unless a test says otherwise
  server_->answer(1, {});
  root_.write_registry("mgmt.json", R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  return *server_;
}

inline PowerTest::Outcome PowerTest::run(const char *line) {
  Timeline timeline(root_.path() + "/dev");
  testing::internal::CaptureStderr();
  log_capture_begin();
  int status = run_command_line(line, nullptr);
  std::string log = log_capture_end();
  std::string err = testing::internal::GetCapturedStderr();
  return {status, log, err, timeline.events()};
}

}  // namespace powertest
