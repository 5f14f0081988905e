// SPDX-License-Identifier: Apache-2.0
// The only file that speaks the GPIO character device.
#include "platform/gpio_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kConsumer = "tarnwick";
// No GPIO chip has more lines than this; a larger count is not believed.
constexpr uint32_t kMaxChipLines = 65536;

int system_open(const char *path, int flags) { return open(path, flags); }
int system_ioctl(int fd, unsigned long request, void *argument) { return ioctl(fd, request, argument); }

int ioctl_retry(int fd, unsigned long request, void *argument) {
  int result;
  do result = gpio_chip_calls.ioctl(fd, request, argument);
  while (result < 0 && errno == EINTR);
  return result;
}

// The chip's character device, checked after the open (no link followed).
int open_chip(const std::string &path) {
  int fd = gpio_chip_calls.open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    close(fd);
    errno = ENOTTY;
    return -1;
  }
  return fd;
}

// The kernel pads names with NULs; the field may also be full.
std::string name_field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

std::vector<std::string> chip_names(const std::string &dev_dir) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(dev_dir.c_str())) {
    while (struct dirent *entry = readdir(dir))
      if (strncmp(entry->d_name, "gpiochip", 8) == 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The offset of the line called name on the open chip, or -1.
int64_t line_named(int chip_fd, uint32_t lines, const std::string &name) {
  for (uint32_t offset = 0; offset < std::min(lines, kMaxChipLines); offset++) {
    gpio_v2_line_info info{};
    info.offset = offset;
    if (ioctl_retry(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) return -1;
    if (name_field(info.name, sizeof info.name) == name) return offset;
  }
  return -1;
}

}  // namespace

GpioChipCalls gpio_chip_calls = {system_open, system_ioctl};

void gpio_chip_calls_reset() { gpio_chip_calls = {system_open, system_ioctl}; }

int gpio_line_request(const std::string &chip_path, uint32_t offset, bool active_low, int value) {
  int chip = open_chip(chip_path);
  if (chip < 0) return -1;
  gpio_v2_line_request request{};
  request.offsets[0] = offset;
  request.num_lines = 1;
  strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT | (active_low ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
  // The line starts at value: it never shows the other level in between.
  request.config.num_attrs = 1;
  request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  request.config.attrs[0].attr.values = value ? 1 : 0;
  request.config.attrs[0].mask = 1;
  int result = ioctl_retry(chip, GPIO_V2_GET_LINE_IOCTL, &request);
  int err = errno;
  close(chip);
  if (result != 0) {
    errno = err;
    return -1;
  }
  return request.fd;
}

int gpio_line_watch(const std::string &chip_path, const std::string &line, const char *consumer) {
  int chip = open_chip(chip_path);
  if (chip < 0) return -1;
  // A number is the offset; anything else names the line.
  char *end = nullptr;
  unsigned long number = strtoul(line.c_str(), &end, 10);
  int64_t offset = !line.empty() && *end == '\0' ? static_cast<int64_t>(number) : -1;
  gpiochip_info info{};
  if (offset < 0 && ioctl_retry(chip, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) offset = line_named(chip, info.lines, line);
  if (offset < 0 || offset >= static_cast<int64_t>(kMaxChipLines)) {
    close(chip);
    errno = ENOENT;
    return -1;
  }
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<uint32_t>(offset);
  request.num_lines = 1;
  strncpy(request.consumer, consumer, sizeof request.consumer - 1);
  request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  int result = ioctl_retry(chip, GPIO_V2_GET_LINE_IOCTL, &request);
  int err = errno;
  close(chip);
  if (result != 0) {
    errno = err;
    return -1;
  }
  fcntl(request.fd, F_SETFL, fcntl(request.fd, F_GETFL) | O_NONBLOCK);
  return request.fd;
}

int gpio_line_get(int request_fd, bool *fell) {
  // The events say whether the line went low since the last look, even when
  // it is high again by now; the value is read as it is now.
  gpio_v2_line_event events[16];
  ssize_t n;
  while ((n = read(request_fd, events, sizeof events)) > 0)
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; i++)
      if (fell && events[i].id == GPIO_V2_LINE_EVENT_FALLING_EDGE) *fell = true;
  gpio_v2_line_values values{};
  values.mask = 1;
  if (ioctl_retry(request_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return -1;
  return static_cast<int>(values.bits & 1);
}

int gpio_line_set(int request_fd, int value) {
  gpio_v2_line_values values{};
  values.bits = value ? 1 : 0;
  values.mask = 1;
  return ioctl_retry(request_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0 ? 0 : -1;
}

int gpio_find_line(const std::string &dev_dir, const std::string &label, const std::string &name,
                   std::string *chip_path, uint32_t *offset) {
  for (const std::string &chip_name : chip_names(dev_dir)) {
    std::string path = dev_dir + "/" + chip_name;
    int chip = open_chip(path);
    if (chip < 0) continue;
    gpiochip_info info{};
    int64_t found = -1;
    if (ioctl_retry(chip, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && name_field(info.label, sizeof info.label) == label)
      found = line_named(chip, info.lines, name);
    close(chip);
    if (found >= 0) {
      *chip_path = path;
      *offset = static_cast<uint32_t>(found);
      return 0;
    }
  }
  errno = ENOENT;
  return -1;
}
