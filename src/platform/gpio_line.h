// SPDX-License-Identifier: Apache-2.0
// One GPIO line driven through the kernel's GPIO character device, version 2
// of its interface (<linux/gpio.h>): a request holds the line as an output
// until its descriptor is closed.
#pragma once

#include <cstdint>
#include <string>

// Requests line offset of the chip as an output at value (the line's logical
// value: with active_low set the kernel drives the opposite level). The
// request's descriptor, or -1 with errno set (ENOTTY when chip_path is no
// character device).
int gpio_line_request(const std::string &chip_path, uint32_t offset, bool active_low, int value);

// Requests a line of the chip (an offset in decimal, or the line's name) as
// an input whose edges wake a poll of the request's descriptor (non-blocking).
// The descriptor, or -1 with errno set (ENOENT: no such line).
int gpio_line_watch(const std::string &chip_path, const std::string &line, const char *consumer);

// The level of a watched line now, its pending edge events taken: 0 or 1, or
// -1. *fell (optional) is set when one of them was a falling edge.
int gpio_line_get(int request_fd, bool *fell);

// Drives a held line to value (logical). 0, or -1 with errno set.
int gpio_line_set(int request_fd, int value);

// Finds the line called name on the chip labelled label among
// <dev_dir>/gpiochip*, in name order. 0 with the chip's path and the line's
// offset, or -1 with errno ENOENT when no chip or line has those names.
int gpio_find_line(const std::string &dev_dir, const std::string &label, const std::string &name,
                   std::string *chip_path, uint32_t *offset);

// The two system calls through which every byte of the GPIO character device
// passes: the chip's open(2) and every ioctl(2). A test stands a chip of its
// own behind them; everything else here stays the code that runs on a board.
// Whoever changes them puts them back (no reset of the process state does).
struct GpioChipCalls {
  int (*open)(const char *path, int flags);
  int (*ioctl)(int fd, unsigned long request, void *argument);
};
extern GpioChipCalls gpio_chip_calls;
// The system's own calls again.
void gpio_chip_calls_reset();
