// SPDX-License-Identifier: Apache-2.0
// BlueZ's virtual controller (btvirt) bridged to a pty by socat: an
// independent controller for comparison tests.
#pragma once

#include <string>

namespace testsupport {

class BtvirtLine {
 public:
  BtvirtLine();
  ~BtvirtLine();
  BtvirtLine(const BtvirtLine &) = delete;
  BtvirtLine &operator=(const BtvirtLine &) = delete;

  // Empty when the line is up; otherwise why not (a missing package is named).
  const std::string &problem() const { return problem_; }
  // btvirt or socat is not installed (rather than failing to come up).
  bool program_missing() const { return program_missing_; }
  // The pty link to open as the UART.
  const std::string &path() const { return link_; }
  // btvirt's own Unix socket; each connection to it is another controller.
  static const char *server_socket();

 private:
  std::string problem_;
  bool program_missing_ = false;
  std::string dir_;
  std::string link_;
  int lock_fd_ = -1;
  int hold_fd_ = -1;
  int btvirt_pid_ = -1;
  int socat_pid_ = -1;
};

}  // namespace testsupport
