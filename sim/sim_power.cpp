// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_power.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/gpio_line.h"

namespace {

constexpr const char *kConsumer = "tarnwick-sim";
// A value file holds "0\n" or "1\n".
constexpr size_t kValueTextMax = 16;

}  // namespace

SimPowerLine::~SimPowerLine() {
  if (file_fd_ >= 0) close(file_fd_);
  if (line_fd_ >= 0) close(line_fd_);
}

int SimPowerLine::open(const std::string &where, std::string *error) {
  struct stat st;
  // An existing regular file wins even if its name holds a colon; anything else is tried as
  // chip:line.
  if (stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file_fd_ = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // The trial read refuses a file without a level right here; level() leaves errno at 0 for
    // wrong content, which selects the message below.
    if (file_fd_ < 0 || level() < 0) {
      *error = where + ": " + (errno ? strerror(errno) : "holds no 0 or 1");
      return -1;
    }
    return 0;
  }
  // Splits at the last colon: "gpiochip0:17" gives /dev/gpiochip0 and "17", while ":17" and
  // "gpiochip0:" are refused.
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    *error = where + ": neither a value file nor chip:line";
    return -1;
  }
  std::string chip = where.substr(0, colon);
  if (chip.find('/') == std::string::npos) chip = "/dev/" + chip;
  line_fd_ = gpio_line_watch(chip, where.substr(colon + 1), kConsumer);
  if (line_fd_ < 0) {
    *error = where + ": " + (errno == ENOENT ? "no such GPIO chip or line" : strerror(errno));
    return -1;
  }
  return 0;
}

int SimPowerLine::level(bool *went_off) {
  // Only a GPIO line can report through went_off; for a value file it stays untouched.
  if (line_fd_ >= 0) return gpio_line_get(line_fd_, went_off);
  char text[kValueTextMax] = {};
  errno = 0;
  // Reading from offset 0 lets every poll reuse the descriptor without a seek. An empty file gives
  // n = 0 with errno still 0.
  ssize_t n = pread(file_fd_, text, sizeof text - 1, 0);
  if (n < 1) return -1;
  if (text[0] == '0' || text[0] == '1') return text[0] - '0';
  errno = 0;
  return -1;
}
