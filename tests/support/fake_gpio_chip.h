// SPDX-License-Identifier: Apache-2.0
// A GPIO chip in this process: the program's own GPIO code (platform/gpio_line.cpp)
// runs unchanged, its open and ioctl calls answered here as the kernel's GPIO
// character device (version 2) answers them. The chip's descriptor is a real
// character device (/dev/null), so the program's check after the open runs
// too; each line request gets one end of a socket pair, so the release is
// seen as the program closing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class FakeGpioChip {
 public:
  // path: where the program looks for the chip (<root>/dev/gpiochipN); a
  // plain file is made there so that a directory listing finds it.
  FakeGpioChip(const std::string &path, const std::string &label, std::vector<std::string> line_names);
  ~FakeGpioChip();
  FakeGpioChip(const FakeGpioChip &) = delete;
  FakeGpioChip &operator=(const FakeGpioChip &) = delete;

  // What the program did to the chip, in order:
  //   "request <offset> output[ active-low] = <value>"  (the line's initial value)
  //   "set <offset> = <value>"                          (a value driven later)
  //   "free <offset>"                                   (the request's descriptor closed)
  // Values are logical, as the program asks for them; with active-low the
  // kernel would drive the opposite level.
  std::vector<std::string> events();
  // The consumer name of every request, in order.
  std::vector<std::string> consumers() const { return consumers_; }
  // Lines requested and not freed yet.
  size_t held();

  // From now on a line request fails with err (EBUSY: another process holds it).
  void refuse_requests(int err) { refuse_request_ = err; }
  // From now on driving a held line fails with err.
  void refuse_sets(int err) { refuse_set_ = err; }

 private:
  struct Held {
    int program_fd;  // the request's descriptor, as the program holds it
    int peer_fd;     // our end: end of file once the program closes its own
    uint32_t offset;
  };
  friend struct FakeGpioCalls;
  int answer_chip(unsigned long request, void *argument);
  int answer_line(Held &line, unsigned long request, void *argument);
  void notice_frees();

  std::string path_;
  std::string label_;
  std::vector<std::string> names_;
  std::vector<int> chip_fds_;
  std::vector<Held> held_;
  std::vector<std::string> events_;
  std::vector<std::string> consumers_;
  int refuse_request_ = 0;
  int refuse_set_ = 0;
};

}  // namespace testsupport
