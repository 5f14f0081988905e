// SPDX-License-Identifier: Apache-2.0
#include "support/fake_gpio_chip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/gpio_line.h"

namespace testsupport {

namespace {
// Routes the program's GPIO open and ioctl calls to fake chips and records what was asked of them.
// Constructing a chip adds it to this list and installs the hooks; the last one destroyed removes
// them. An open is matched by path and its descriptor remembered, and later ioctls are matched by
// descriptor, first against held lines, then against chips. Closes are not hooked, so releases are
// found by polling the socket peers whenever an ioctl, events() or held() runs. The list has no
// lock.
std::vector<FakeGpioChip *> &chips() {
  static std::vector<FakeGpioChip *> list;
  return list;
}
}  // namespace

// The hooks of platform/gpio_line.h while fake chips exist.
struct FakeGpioCalls {
  // The program closes a chip's descriptor after each request: a number
  // handed out again is no longer that chip's.
  static void forget_chip_fd(int fd) {
    for (FakeGpioChip *chip : chips()) {
      auto &fds = chip->chip_fds_;
      fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
  }

  static int open(const char *path, int flags) {
    for (FakeGpioChip *chip : chips()) {
      if (chip->path_ != path) continue;
      int fd = ::open("/dev/null", flags);
      if (fd >= 0) {
        // Forgetting comes before adding, so a reused number belongs to one chip at most.
        forget_chip_fd(fd);
        chip->chip_fds_.push_back(fd);
      }
      return fd;
    }
    return ::open(path, flags);
  }

  static int ioctl(int fd, unsigned long request, void *argument) {
    // Releases are collected first, so a line descriptor the program closed no longer matches if
    // its number was reused, and its "free" event precedes the events of this call.
    for (FakeGpioChip *chip : chips()) chip->notice_frees();
    // Held requests first: their numbers are live, a chip's may be stale.
    for (FakeGpioChip *chip : chips())
      for (FakeGpioChip::Held &line : chip->held_)
        if (line.program_fd == fd) return chip->answer_line(line, request, argument);
    for (FakeGpioChip *chip : chips())
      if (std::find(chip->chip_fds_.begin(), chip->chip_fds_.end(), fd) != chip->chip_fds_.end())
        return chip->answer_chip(request, argument);
    // Descriptors that belong to no fake go to the real ioctl.
    return ::ioctl(fd, request, argument);
  }
};

FakeGpioChip::FakeGpioChip(const std::string &path, const std::string &label, std::vector<std::string> line_names)
    : path_(path), label_(label), names_(std::move(line_names)) {
  int placeholder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (placeholder < 0) ADD_FAILURE() << "cannot make " << path << ": " << strerror(errno);
  else ::close(placeholder);
  chips().push_back(this);
  gpio_chip_calls = {FakeGpioCalls::open, FakeGpioCalls::ioctl};
}

FakeGpioChip::~FakeGpioChip() {
  // Only our ends are closed; the other ends belong to the program.
  for (Held &line : held_) ::close(line.peer_fd);
  chips().erase(std::remove(chips().begin(), chips().end(), this), chips().end());
  if (chips().empty()) gpio_chip_calls_reset();
}

void FakeGpioChip::notice_frees() {
  for (auto it = held_.begin(); it != held_.end();) {
    pollfd p{it->peer_fd, POLLIN, 0};
    char byte;
    // Readable alone is not enough: recv returning 0 marks the end of file left by the program's
    // close.
    if (poll(&p, 1, 0) == 1 && recv(it->peer_fd, &byte, 1, MSG_DONTWAIT) == 0) {
      events_.push_back("free " + std::to_string(it->offset));
      ::close(it->peer_fd);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> FakeGpioChip::events() {
  notice_frees();
  return events_;
}

size_t FakeGpioChip::held() {
  notice_frees();
  return held_.size();
}

int FakeGpioChip::answer_chip(unsigned long request, void *argument) {
  if (request == GPIO_GET_CHIPINFO_IOCTL) {
    auto *info = static_cast<gpiochip_info *>(argument);
    *info = {};
    // The copy stops one byte short of the field, and the cleared struct supplies the terminating
    // zero.
    strncpy(info->name, "gpiochip-fake", sizeof info->name - 1);
    strncpy(info->label, label_.c_str(), sizeof info->label - 1);
    info->lines = static_cast<uint32_t>(names_.size());
    return 0;
  }
  if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
    auto *info = static_cast<gpio_v2_line_info *>(argument);
    if (info->offset >= names_.size()) {
      errno = EINVAL;
      return -1;
    }
    // The struct is both input and output, so the offset is saved before clearing.
    uint32_t offset = info->offset;
    *info = {};
    info->offset = offset;
    strncpy(info->name, names_[offset].c_str(), sizeof info->name - 1);
    return 0;
  }
  if (request == GPIO_V2_GET_LINE_IOCTL) {
    auto *line = static_cast<gpio_v2_line_request *>(argument);
    if (line->num_lines != 1 || line->offsets[0] >= names_.size()) {
      errno = EINVAL;
      return -1;
    }
    // Refused before anything is recorded, so a failed request leaves no event and no consumer
    // name.
    if (refuse_request_) {
      errno = refuse_request_;
      return -1;
    }
    uint32_t offset = line->offsets[0];
    uint64_t flags = line->config.flags;
    std::string text = "request " + std::to_string(offset);
    if (flags & GPIO_V2_LINE_FLAG_OUTPUT) text += " output";
    if (flags & GPIO_V2_LINE_FLAG_INPUT) text += " input";
    if (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) text += " active-low";
    // The kernel's default for an output without an output-values attribute is 0.
    int value = 0;
    for (uint32_t i = 0; i < line->config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; i++) {
      const gpio_v2_line_config_attribute &attr = line->config.attrs[i];
      // Bits index the lines of the request, not of the chip. With one line, bit 0 is the line:
      // offset 17 with mask 1 and values 1 starts at 1.
      if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (attr.mask & 1)) value = attr.attr.values & 1;
    }
    events_.push_back(text + " = " + std::to_string(value));
    // The length is bounded by the field, in case the name fills it without a terminating zero.
    consumers_.emplace_back(line->consumer, strnlen(line->consumer, sizeof line->consumer));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // A new socket may get the number of a chip descriptor the program has closed, so that stale
    // entry is dropped.
    FakeGpioCalls::forget_chip_fd(pair[0]);
    FakeGpioCalls::forget_chip_fd(pair[1]);
    held_.push_back({pair[0], pair[1], offset});
    line->fd = pair[0];
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int FakeGpioChip::answer_line(Held &line, unsigned long request, void *argument) {
  if (request != GPIO_V2_LINE_SET_VALUES_IOCTL) {
    errno = ENOTTY;
    return -1;
  }
  if (refuse_set_) {
    errno = refuse_set_;
    return -1;
  }
  auto *values = static_cast<gpio_v2_line_values *>(argument);
  // A call whose mask leaves out bit 0 succeeds without an event.
  if (values->mask & 1) events_.push_back("set " + std::to_string(line.offset) + " = " + std::to_string(values->bits & 1));
  return 0;
}

}  // namespace testsupport
